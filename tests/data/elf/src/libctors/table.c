/* Program "ctorlib", archive member: a table that only its constructor
   fills, and a destructor. */
#include "../io.h"

extern int trace;
static int table[4];

__attribute__((constructor)) static void fill(void)
{
    for (int i = 0; i < 4; i++)
        table[i] = (i + 1) * (i + 1);
    trace = trace * 10 + 2;
}

__attribute__((destructor)) static void done(void) { put_str("table destructor ran\n"); }

int table_sum(void)
{
    int s = 0;
    for (int i = 0; i < 4; i++)
        s += table[i];
    return s;
}
