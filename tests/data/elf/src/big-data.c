/* Program "bigdata", data module: a 70000-byte initialised array with
   variables and pointers after it (at offsets above 0xFFFF of .data), and a
   large bss array with a variable after it.  Compiled with
   -fno-toplevel-reorder so that the variables stay in source order. */

unsigned char big[70000] = {
    [0] = 1, [1] = 2, [0xFFFF] = 0x11, [0x10000] = 0x22, [0x10001] = 0x33,
    [0x11000] = 0x44, [69999] = 0x55
};
int after_big = 0x1234567;
unsigned char *big_ptrs[3] = { &big[0x10001], &big[69999], big };

unsigned char big_bss[80000] = { 0 };                 /* .bss+0 */
int after_bss_value = 0;                            /* .bss+80000 */

int (*after_fn)(int);                               /* common */

/* Reads and writes at offsets above 0xFFFF. */
unsigned touch_high(int n)
{
    big[0x10010] = (unsigned char) n;
    big_bss[0x11000] = (unsigned char) (n + 1);
    big_bss[79999] = 9;
    after_bss_value += n;
    return big[0x10000] + big[0x10010] + big_bss[0x11000] + big_bss[79999]
           + (unsigned) after_big;
}

unsigned char *bss_at(unsigned i)
{
    return &big_bss[i];
}

/* A code pointer in .data above 0xFFFF. */
unsigned char *(*high_fn)(unsigned) = bss_at;
