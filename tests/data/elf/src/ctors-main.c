/* Program "ctors": constructors and a destructor in .init_array and
   .fini_array (C attributes), and a C++ global object whose constructor
   g++ lists in .init_array (ctors-cxx.cc). */
#include "io.h"

int trace;        /* each constructor appends a digit */
int cxx_value;    /* set by the C++ global object's constructor */

__attribute__((constructor)) static void first(void) { trace = trace * 10 + 1; }
__attribute__((constructor)) static void second(void) { trace = trace * 10 + 3; }
__attribute__((destructor)) static void bye(void) { put_str("destructor ran\n"); }

int main(void)
{
    put_str("trace ");
    put_int(trace);
    put_str(", cxx ");
    put_int(cxx_value);
    put_nl();
    return (trace + cxx_value) % 256;
}
