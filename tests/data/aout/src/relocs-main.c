/* Program "relocs" in a.out form, C module: the ELF twin's checks and the
   data fields of the assembly module. */
#include "io.h"

extern int call_through_plt(int);
extern int check_data_fields(void);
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
    int d = check_data_fields();                                       /* 2 */
    put_int(a); put_char(' '); put_int(b); put_char(' '); put_int(c); put_char(' '); put_int(d); put_nl();
    return a + b + c + d;
}
