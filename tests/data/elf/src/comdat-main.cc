// Program "comdat", main module: both modules share one counter and one
// total, so the ids go 1, 2, 3 and the total grows by every call.
#include "io.h"
#include "comdat.h"

int main()
{
    int a = from_a();
    int b = from_b();
    int c = from_a();
    int id = next_id();
    put_int(a); put_char(' ');
    put_int(b); put_char(' ');
    put_int(c); put_char(' ');
    put_int(id); put_char(' ');
    put_int(shared_total); put_nl();
    return (a + b + c + id + shared_total) % 256;
}
