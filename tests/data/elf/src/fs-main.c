/* Program "fsections", main module (also -ffunction-sections -fdata-sections). */
#include "io.h"

/* Drives the library module's functions by name and through fs_ops, and its variables through
   fs_data_ptrs, printing each result. State builds up in both modules, so the order of the calls
   decides the later numbers. */
extern int fs_counter;
extern const int fs_primes[6];
extern int (*const fs_ops[3])(int);
extern int *fs_data_ptrs[3];
int fs_twice(int x);
const char *fs_name(int i);
int fs_select(int sel, int x);
void fs_set_zero(int v);

static const char banner[] = "fsections:";
int main_state = 3;
static int main_bss[3];

static __attribute__((noinline)) int local_step(int x)
{
    /* x must not be negative, or the remainder would index before the array. */
    main_bss[x % 3] += x;
    return x + main_state;
}

int main(void)
{
    unsigned sum = 0;
    int i;

    put_str(banner);
    for (i = 0; i < 4; ++i) {
        put_char(' ');
        /* Starting at 1 makes the last index wrap: 4 & 3 = 0, "north". */
        put_str(fs_name(i + 1));
    }
    put_nl();
    /* Must precede the loop: selector 7 adds this value, giving 1010 for x = 10. */
    fs_set_zero(1000);
    for (i = 0; i < 9; ++i) {
        int r = fs_select(i, local_step(i));
        put_int(r);
        put_char(i == 8 ? '\n' : ' ');
        sum = sum * 5 + (unsigned) r;
    }
    for (i = 0; i < 3; ++i) {
        int r = fs_ops[i](i + 2);
        put_int(r);
        put_char(' ');
        sum += (unsigned) r;
    }
    *fs_data_ptrs[0] += 1;
    /* 12 + 2 + 5 = 19; the 5 was left by selector 2 calling fs_helper(5). */
    put_int(*fs_data_ptrs[0] + *fs_data_ptrs[1] + *fs_data_ptrs[2]);
    put_char(' ');
    put_int(fs_primes[5] + main_bss[0] + main_bss[1] + main_bss[2]);
    put_nl();
    sum += (unsigned) (fs_counter + main_bss[2]);
    return (int) (sum % 256u);
}
