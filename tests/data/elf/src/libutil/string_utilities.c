/* libutil member string_utilities.o (name longer than 15 characters). */
static const char digits[] = "0123456789";

/* The terminator ends the scan before it is compared, so c = 0 counts nothing. */
unsigned str_count(const char *s, char c)
{
    unsigned n = 0;
    for (; *s != 0; ++s)
        if (*s == c)
            ++n;
    return n;
}

void str_reverse(char *s)
{
    char *e = s;
    while (*e != 0)
        ++e;
    /* The decrement first steps back from the terminator to the last character. The ends then swap
       inwards until they meet: "abc" needs one swap. */
    while (s < --e) {
        char t = *s;
        *s++ = *e;
        *e = t;
    }
}

char str_digit(unsigned v)
{
    return digits[v % 10];
}

int str_calls = 0;
