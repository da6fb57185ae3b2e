/* Program "arlong": calls into members of libnames.a whose names are 7, 15,
   16 and 27 characters long (the last two in the "//" table), not into
   unused_member_with_long_name.o. */
#include "../../elf/src/io.h"

int short_value(int x);
int fifteen_value(int x);
int sixteen_value(int x);
int long_value(int x);

int main(void)
{
    int v = short_value(1) + fifteen_value(2) + sixteen_value(3) + long_value(4);
    put_str("arlong: ");
    put_int(v);
    put_nl();
    return v & 255;
}
