/* Program "uselib": uses string_utilities.o and checksum_adler32.o from
   libutil.a (and, through it, mathutil.o), not neverused.o. */
#include "io.h"

/* Counts, reverses and checksums one string with the library's functions, then prints the results.
   The checksum is of the reversed text, so the reversal must come first. */
unsigned str_count(const char *s, char c);
void str_reverse(char *s);
char str_digit(unsigned v);
unsigned adler32(const unsigned char *p, unsigned n);
extern int str_calls;

/* An array rather than a pointer to a literal, because str_reverse writes into it. */
static char text[] = "library search test";

int main(void)
{
    unsigned a, n;
    char d[4];

    n = str_count(text, 't');
    str_reverse(text);
    str_calls += 2;
    a = adler32((const unsigned char *) text, io_strlen(text));
    d[0] = str_digit(n);
    /* Takes the last decimal digit of the checksum. */
    d[1] = str_digit(a);
    d[2] = str_digit(123457u);
    d[3] = 0;
    put_str(text);
    put_nl();
    put_str("count = ");
    put_uint(n);
    put_str(", adler32 = ");
    put_hex(a);
    put_str(", digits = ");
    put_str(d);
    put_str(", calls = ");
    put_int(str_calls);
    put_nl();
    /* Folds the low three bytes of the checksum and the count into one byte. */
    return (int) ((a ^ (a >> 8) ^ (a >> 16) ^ n) & 255u);
}
