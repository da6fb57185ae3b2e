// Exceptions: the CIE has a personality routine and the FDEs an LSDA.
struct Guard {
  int *p;
  ~Guard() { ++*p; }
};

int thrower(int n) {
  if (n > 3) throw n;
  return n;
}

int catcher(int n) {
  int count = 0;
  try {
    Guard g{&count};
    return thrower(n);
  } catch (int e) {
    return e + count;
  }
}
