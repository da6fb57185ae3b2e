/* Program "weak", main module: calls hook, reads table, uses a weak function
   that is not overridden and tests weak undefined references. */
#include "io.h"

extern int table[4];
int hook(void);
int weak_side(void);
int weak_default(int x);
extern int *table_ptr;
extern int (*hook_ptr)(void);

extern int opt_hook(void) __attribute__((weak));   /* defined nowhere */
extern int opt_data __attribute__((weak));         /* defined nowhere */

static void show(const char *label, int value)
{
    put_str(label);
    put_str(" = ");
    put_int(value);
    put_nl();
}

int main(void)
{
    int h = hook();
    int t = table[0] + table[3];
    int s = weak_side();
    int d = weak_default(6);
    int o = opt_hook ? opt_hook() : -1;
    int od = &opt_data ? opt_data : -2;
    int p = *table_ptr + hook_ptr();

    show("hook()", h);
    show("table[0]+table[3]", t);
    show("weak_side()", s);
    show("weak_default(6)", d);
    show("opt_hook", o);
    show("opt_data", od);
    show("*table_ptr+hook_ptr()", p);
    return (h * 3 + t + s * 5 + d + o + od + p * 7) & 255;
}
