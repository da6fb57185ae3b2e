/* gcc -O2 moves the path of check that only runs before a call of a
   cold function into .text.unlikely (check.cold): the function comes in
   two pieces. */
extern void report(const char *, int) __attribute__((cold));
int check(int *v, int n)
{
  int sum = 0;
  for (int i = 0; i < n; i++) {
    if (v[i] < 0) {
      int bad = v[i] * 2;
      report("negative", bad);
      report("at", i);
      sum -= bad;
    }
    sum += v[i];
  }
  return sum;
}
