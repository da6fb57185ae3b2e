/* Sibling scopes that -O2 splits into pieces and interleaves. */
extern int step(int);
int split(int n, int *out)
{
  int total = 0;
  for (int i = 0; i < n; i++) {
    {
      int a = step(i);
      if (a > 3) {
        int b = step(a) * 2;
        total += b;
        continue;
      }
      out[i] = a;
    }
    {
      int c = step(-i);
      if (c < 0) {
        int d = step(c) + total;
        out[i] += d;
      }
      total -= c;
    }
  }
  return total;
}
