/* Program "fsections", library module (compiled with -ffunction-sections
   -fdata-sections): every function and variable in its own section, strings,
   a jump table, tables of code and data pointers across sections. */
#include "io.h"

int fs_counter = 11;                        /* .data.fs_counter */
int fs_zero;                                /* common symbol (-fcommon) */
static int fs_hidden[4] = { 4, 3, 2, 1 };   /* .data.fs_hidden */
const int fs_primes[6] = { 2, 3, 5, 7, 11, 13 };   /* .rodata.fs_primes */
static int fs_scratch[16];                  /* .bss.fs_scratch */

static const char *const fs_names[4] = { "north", "east", "south", "west" };

static __attribute__((noinline)) int fs_helper(int x)   /* .text.fs_helper */
{
    fs_scratch[x & 15] += x;
    return x * fs_hidden[x & 3];
}

int fs_unused(int x)                        /* never called */
{
    return fs_helper(x) - 1;
}

int fs_twice(int x)
{
    return fs_helper(x) + fs_helper(x + 1);
}

const char *fs_name(int i)
{
    return fs_names[i & 3];
}

__attribute__((noinline)) int fs_select(int sel, int x)
{
    switch (sel) {
    case 0: return x + fs_counter;
    case 1: return x * fs_primes[2];
    case 2: return fs_helper(x);
    case 3: return x - 100;
    case 4: return x ^ 0xAA;
    case 5: return fs_scratch[x & 15];
    case 6: return (x << 3) + 2;
    case 7: return fs_zero + x;
    default: return -1;
    }
}

int (*const fs_ops[3])(int) = { fs_twice, fs_helper, fs_unused };
int *fs_data_ptrs[3] = { &fs_counter, &fs_hidden[2], &fs_scratch[5] };

void fs_set_zero(int v)
{
    fs_zero = v;
}
