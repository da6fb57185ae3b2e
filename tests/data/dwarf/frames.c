/* Frame shapes: main realigns its stack (gcc: frame base
   DW_OP_call_frame_cfa, the CFA a DW_CFA_def_cfa_expression in main's
   body); an over-aligned local (clang -O0 addresses the locals from ESP,
   DW_OP_breg4); a large struct returned by value, built in a named local
   (clang: DW_OP_fbreg N; DW_OP_deref, the hidden return pointer); a
   plain function with an EBP frame. */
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
    result.a[i] = seed * i;
  result.tag = 'b';
  return result;
}

int main(int argc, char **argv)
{
  struct big b = make_big(argc);
  int s = plain(argc, 3) + aligned_sum(argc) + b.a[5] + b.tag;
  return s + (argv != 0);
}
