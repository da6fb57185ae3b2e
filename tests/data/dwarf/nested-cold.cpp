// A function that gcc -O2 splits into hot and cold pieces, with a lambda
// inside it that is called from several places and so stays a function of
// its own, defined (by g++) inside the function's DIE.
__attribute__((noinline, cold)) void report(const char *what, int v);
int total(const int *v, int n) {
  int sum = 0, bad = 0;
  auto fail = [&](const char *what, int i) {
    report(what, i);
    report("at", v[i]);
    bad += i;
    sum -= v[i] * 3;
  };
  for (int i = 0; i < n; i++) {
    if (__builtin_expect(v[i] < 0, 0)) fail("negative", i);
    else if (__builtin_expect(v[i] > 1000, 0)) fail("large", i);
    else if (__builtin_expect(v[i] == 7, 0)) fail("seven", i);
    else sum += v[i];
  }
  return sum + bad;
}
