/* libutil member checksum_adler32.o (name longer than 15 characters); it
   needs util_mod from mathutil.o, an earlier member. */
unsigned util_mod(unsigned a, unsigned m);

unsigned adler32(const unsigned char *p, unsigned n)
{
    unsigned a = 1, b = 0;
    unsigned i;
    for (i = 0; i < n; ++i) {
        a = util_mod(a + p[i], 65521u);
        b = util_mod(b + a, 65521u);
    }
    return (b << 16) | a;
}
