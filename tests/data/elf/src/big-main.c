/* Program "bigdata", main module: external references with offsets above
   0xFFFF into the big array of the data module. */
#include "io.h"

/* Writes and reads the data module's large arrays directly, through its pointer tables and through
   its functions, printing each result. The stores and touch_high must come before the printing,
   which shows the values they leave. The exit status condenses the results modulo 241. */
extern unsigned char big[70000];
extern int after_big;
extern unsigned char *big_ptrs[3];
extern int after_bss_value;
extern int (*after_fn)(int);
extern unsigned char *(*high_fn)(unsigned);
unsigned touch_high(int n);
unsigned char *bss_at(unsigned i);

static int triple(int x)
{
    return 3 * x;
}

int main(void)
{
    unsigned sum = 0;
    unsigned t;
    unsigned i;

    /* Must be set before the call through after_fn below, which starts out null; after_fn(5) then
       stores 15. */
    after_fn = triple;
    big[0x10005] = 0x66;
    big[69998] = (unsigned char) after_fn(5);
    /* Returns 0x22 + 0x21 + 0x22 + 9 + 0x1234567 = 0x12345d5, and leaves after_bss_value at 33. */
    t = touch_high(0x21);
    put_str("touch_high = ");
    put_hex(t);
    put_nl();
    put_str("big: ");
    put_uint(big[0]);
    put_char(' ');
    put_uint(big[0xFFFF]);
    put_char(' ');
    put_uint(big[0x10000]);
    put_char(' ');
    put_uint(big[0x11000]);
    put_char(' ');
    put_uint(big[69999]);
    put_char(' ');
    put_uint(big[69998]);
    put_nl();
    put_str("ptrs: ");
    put_uint(*big_ptrs[0]);
    put_char(' ');
    put_uint(*big_ptrs[1]);
    put_char(' ');
    put_uint(big_ptrs[2][1]);
    put_char(' ');
    /* Element distance between the two pointers: 69999 - 0x10001 = 4462. */
    put_uint((unsigned) (big_ptrs[1] - big_ptrs[2]));
    put_nl();
    put_str("bss: ");
    put_uint(*bss_at(0x11000));
    put_char(' ');
    put_uint(*high_fn(79999));
    put_char(' ');
    put_int(after_bss_value);
    put_nl();
    put_str("after_big = ");
    put_hex((unsigned) after_big);
    put_nl();
    for (i = 0; i < 70000; i += 97)
        sum += big[i] * (i & 15);
    /* big[0x10005] is added by itself because the stride of 97 steps over it, from 65475 to 65572. */
    sum += big[0x10005] + t + *bss_at(0x11000) + (unsigned) after_bss_value;
    return (int) (sum % 241u);
}
