/* Program "ctorlib": constructors in the program's own object and in two
   members of an archive linked after the objects (libctors.a): table.o
   (a C constructor and destructor) and object.o (a C++ global object).
   unused.o, whose constructor would add a 9, must not be pulled.  The
   start-up code is crt0-ctors.o. */
#include "io.h"

int trace;  /* each constructor appends a digit */

__attribute__((constructor)) static void own(void) { trace = trace * 10 + 1; }

int table_sum(void);     /* libctors.a(table.o) */
int object_value(void);  /* libctors.a(object.o) */

int main(void)
{
    int sum = table_sum(), value = object_value();

    put_str("trace ");
    put_int(trace);
    put_str(", table ");
    put_int(sum);
    put_str(", object ");
    put_int(value);
    put_nl();
    return (trace + sum + value) % 256;
}
