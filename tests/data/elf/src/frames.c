/* Program "frames-dwarf": the frame shapes of ../../dwarf/frames.c at -O0
   in a freestanding program.  gcc realigns main's stack (frame base
   DW_OP_call_frame_cfa, whose CFA is an expression in main's body); an
   over-aligned local; a large struct returned by value, built in a named
   local; a plain function with an EBP frame. */
#include "io.h"

struct big {
    int a[6];
    char tag;
};

int plain(int x, int y)
{
    int t = x * y;
    return t + x;
}

int aligned_sum(int n)
{
    int block[8] __attribute__((aligned(32)));
    int total = 0;
    for (int i = 0; i < 8; i++)
        block[i] = n + i;
    for (int i = 0; i < 8; i++)
        total += block[i];
    return total + (int)((unsigned long)block & 31);
}

struct big make_big(int seed)
{
    struct big result;
    for (int i = 0; i < 6; i++)
        result.a[i] = seed * i + 1;
    result.tag = 'b';
    return result;
}

/* crt0 calls main with what the kernel left on the stack: argc, then
   argv[0] where argv would be; argv is only compared with 0. */
int main(int argc, char **argv)
{
    struct big b = make_big(argc + 6);
    int p = plain(argc, 3);
    int s = aligned_sum(argc);
    put_str("argc ");
    put_int(argc);
    put_str(" argv ");
    put_int(argv != 0);
    put_nl();
    put_str("plain ");
    put_int(p);
    put_nl();
    put_str("aligned ");
    put_int(s);
    put_nl();
    put_str("big");
    for (int i = 0; i < 6; i++) {
        put_char(' ');
        put_int(b.a[i]);
    }
    put_char(' ');
    put_char(b.tag);
    put_nl();
    return p + s + b.a[5];
}
