/* Program "calls", module 1: calls within this module and to module two. */
#include "io.h"

/* Prints strings and numbers obtained from module two and folds them into an exit status. Calls
   run both ways: fib_scaled over there calls scale here, so scale must stay global, while twice
   and show are used only in this module. */
extern const char greeting[];
extern const char *const colours[3];
const char *word_at(unsigned i);
unsigned hash_words(void);
int fib(int n);
int fib_scaled(int n);

int scale(int x)
{
    return x * 3 + 1;
}

static __attribute__((noinline)) int twice(int x)
{
    /* For x = -4 this is -11 + -8 = -19. */
    return scale(x) + scale(x + 1);
}

static __attribute__((noinline)) void show(const char *label, int value)
{
    put_str(label);
    put_str(" = ");
    put_int(value);
    put_nl();
}

int main(void)
{
    unsigned sum = 0;
    unsigned i;
    unsigned h;

    put_str(greeting);
    put_nl();
    for (i = 0; i < 7; ++i) {
        /* word_at wraps after five words, so indexes 5 and 6 give "alpha" and "beta" again. */
        const char *w = word_at(i);
        put_str(w);
        put_char(i == 6 ? '\n' : ' ');
        sum += (unsigned char) w[0] * (i + 1);
    }
    for (i = 0; i < 3; ++i) {
        put_str(colours[i]);
        put_char(';');
        sum += io_strlen(colours[i]);
    }
    put_nl();
    h = hash_words();
    put_str("hash = ");
    put_hex(h);
    put_nl();
    show("fib(15)", fib(15));
    show("fib_scaled(10)", fib_scaled(10));
    show("twice(-4)", twice(-4));
    /* The casts make the negative result of twice wrap modulo 2^32 instead of overflowing. */
    sum += h + (unsigned) fib(15) + (unsigned) fib_scaled(10) + (unsigned) twice(-4);
    return (int) (sum % 251u);
}
