/* Program "relocs", C module: calls through the PLT form, and finds
   functions through 8-bit and 16-bit self-relative fields. */
#include "io.h"

extern int call_through_plt(int);
extern const signed char pc8_field;
extern const short pc16_field;

int helper(int x) { return x * 3; }

typedef int (*fn)(int);

int main(void)
{
    int a = call_through_plt(4);                                       /* 13 */
    fn near = (fn)((const char *)&pc8_field + pc8_field);
    int b = near(0);                                                   /* 77 */
    fn far = (fn)((const char *)&pc16_field + pc16_field);
    int c = far(5);                                                    /* 15 */
    put_int(a); put_char(' '); put_int(b); put_char(' '); put_int(c); put_nl();
    return a + b + c;
}
