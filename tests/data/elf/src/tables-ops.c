/* Program "tables", module 2: function pointer tables and pointer-to-data
   arrays in initialised data, a jump table, common and initialised data. */
#include "io.h"

int op_add(int a, int b) { return a + b; }
int op_sub(int a, int b) { return a - b; }
int op_mul(int a, int b) { return a * b; }
static int op_xor(int a, int b) { return a ^ b; }
extern int op_min(int a, int b);           /* defined in module 1 */

/* Writable table of code pointers (.data): global, static and external. */
int (*op_table[5])(int, int) = { op_add, op_sub, op_mul, op_xor, op_min };

/* Initialised data and pointers into it and into module 1. */
int ops_data[6] = { 10, 20, 30, 40, 50, 60 };
extern int main_value;
int *data_ptrs[4] = { &ops_data[1], &ops_data[4], &main_value, 0 };
const int *const const_ptrs[2] = { &ops_data[5], &ops_data[0] };

/* Common symbol, also common in module 1. */
int counter_common;
/* Initialised here, common in module 1: the definition wins. */
int mixed = 42;

/* Dense switch: gcc makes a jump table in .rodata. */
__attribute__((noinline)) int dispatch(int sel, int x)
{
    switch (sel) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: return x ^ 0x55;
    case 3: return op_table[0](x, 100);
    case 4: return x - 7;
    case 5: return (x << 2) | 1;
    case 6: return op_mul(x, x);
    case 7: return -x;
    case 8: return x / 3;
    case 9: return counter_common + x;
    default: return 999;
    }
}

void bump_common(int by)
{
    counter_common += by;
    mixed += 1;
}
