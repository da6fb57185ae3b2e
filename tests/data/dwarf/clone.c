/* gcc -O2 clones scale_by for the constant it is always called with
   (scale_by.constprop.0): the clone is a procedure under its symbol's
   name, not under the name of the function it was made from. */
static int __attribute__((noinline)) scale_by(int v, int unused, int k)
{
  return v * k + 1;
}
int table[4];
int fill(int k)
{
  for (int i = 0; i < 4; i++) table[i] = scale_by(i, 7, k);
  return table[3];
}
