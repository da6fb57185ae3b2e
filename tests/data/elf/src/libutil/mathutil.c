/* libutil member mathutil.o: needed only through checksum_adler32.o, which
   comes later in the archive. */
unsigned util_mod(unsigned a, unsigned m)
{
    return a % m;
}

unsigned util_gcd(unsigned a, unsigned b)   /* not used by uselib */
{
    while (b != 0) {
        unsigned t = a % b;
        a = b;
        b = t;
    }
    return a;
}
