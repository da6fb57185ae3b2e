/* Program "calls", module 2: string literals, a string table,
   functions called from the other module and from within this one. */
#include "io.h"

const char greeting[] = "calls: hello from module two";

static const char *const words[] = {
    "alpha", "beta", "gamma", "delta", "epsilon"
};

const char *const colours[3] = { "red", "green", "blue" };

/* Static helper, called only from within this module. */
static __attribute__((noinline)) unsigned mix(unsigned h, const char *s)
{
    while (*s != 0)
        h = h * 31u + (unsigned char) *s++;
    return h;
}

const char *word_at(unsigned i)
{
    return words[i % 5];
}

unsigned hash_words(void)
{
    unsigned h = 17;
    unsigned i;
    for (i = 0; i < 5; ++i)
        h = mix(h, words[i]);
    return h;
}

/* Recursive global function: a call to itself by name. */
__attribute__((noinline)) int fib(int n)
{
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

/* Calls back into the other module. */
extern int scale(int);

int fib_scaled(int n)
{
    return scale(fib(n));
}
