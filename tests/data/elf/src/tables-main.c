/* Program "tables", module 1: tables of static functions, bss (static and
   global), common variables, and use of module 2's tables. */
#include "io.h"

/* Calls functions through module 2's op_table, a local table and the dispatch switch, then prints
   data reached through module 2's pointer arrays. The modules depend on each other: op_table holds
   op_min from here, and data_ptrs points at main_value here. The results gather in the bss arrays
   and in sum, which gives the exit status. */
extern int (*op_table[5])(int, int);
extern int *data_ptrs[4];
extern const int *const const_ptrs[2];
extern int ops_data[6];
int dispatch(int sel, int x);
void bump_common(int by);

int counter_common;     /* common, also common in module 2 */
int mixed;              /* common here, initialised in module 2 */
int main_value = 7000;

static int hits[8];                 /* static .bss */
int global_bss[8] = { 0 };          /* global .bss */
static const char *last_name;       /* static .bss pointer */

static int neg(int x) { return -x; }
static int dbl(int x) { return x + x; }
static int sq(int x) { return x * x; }

/* Read-only table of static function pointers, with names. */
static int (*const unary[3])(int) = { neg, dbl, sq };
static const char *const unary_names[3] = { "neg", "dbl", "sq" };

int op_min(int a, int b)
{
    return a < b ? a : b;
}

int main(void)
{
    unsigned sum = 0;
    int i;

    for (i = 0; i < 5; ++i) {
        /* The results are 13, 5, 36, 13 and 4, in table order. */
        int r = op_table[i](9, 4);
        put_str("op");
        put_uint((unsigned) i);
        put_str("(9,4)=");
        put_int(r);
        put_nl();
        sum = sum * 7 + (unsigned) r;
    }
    for (i = 0; i < 3; ++i) {
        int r = unary[i](i + 5);
        last_name = unary_names[i];
        /* hits starts zeroed, so this leaves -5, 12 and 49 in the first three slots. */
        hits[i] += r;
        put_str(last_name);
        put_char('=');
        put_int(r);
        put_char(' ');
        sum += (unsigned) r;
    }
    put_nl();
    /* The two calls leave counter_common at 11 and raise mixed from 42 to 44; selector 9 of
       dispatch then gives 11 + 21 = 32. */
    bump_common(5);
    bump_common(6);
    /* Selectors 0 to 9 each have a case and 10 takes the default, 999. The masks wrap the indexes
       to the eight slots, so rounds 2 and 10 share global_bss[2]: 91 + 999 = 1090. */
    for (i = 0; i < 11; ++i) {
        int r = dispatch(i, 12 + i);
        global_bss[i & 7] += r;
        hits[(i + 3) & 7] ^= r;
        put_int(r);
        put_char(i == 10 ? '\n' : ',');
        sum = sum * 3 + (unsigned) r;
    }
    *data_ptrs[2] += 5;
    put_str("data: ");
    put_int(*data_ptrs[0]);
    put_char(' ');
    put_int(*data_ptrs[1]);
    put_char(' ');
    put_int(*data_ptrs[2]);
    put_char(' ');
    put_int(*const_ptrs[0] + *const_ptrs[1]);
    put_char(' ');
    /* Prints 1, since the last entry is a null pointer and must not be dereferenced. */
    put_int(data_ptrs[3] == 0);
    put_nl();
    put_str("common: ");
    put_int(counter_common);
    put_str(" mixed: ");
    put_int(mixed);
    put_nl();
    for (i = 0; i < 8; ++i)
        sum += (unsigned) (hits[i] + global_bss[i]);
    put_str("bss: ");
    /* (-5 ^ 69) + (91 ^ 999) = -66 + 956 = 890. */
    put_int(hits[0] + hits[5]);
    put_char(' ');
    put_int(global_bss[2] + global_bss[7]);
    put_nl();
    sum += (unsigned) (main_value + counter_common + mixed + ops_data[2]);
    return (int) (sum % 253u);
}
