// Debug-information sample for the stabs to HLL converter, C++ at -O2:
// methods inlined from another file, so that changes of source file stand
// among a function's lines, before the registers that gcc lists after
// them ("this:r", "k:r"): in a function without brackets (store, load)
// and in one with blocks side by side (both).
#include "inlined.h"
int sink(int *);
struct Holder {
  Cell c;
  int n;
  void store(int v);
  int load(int k) const;
  int both(int m, int k);
};
void Holder::store(int v) { c.put(v + n); n = c.get(); }
int Holder::load(int k) const { return c.get() * k + n; }
int Holder::both(int m, int k)
{
  if (m > 0) {
    int a[2] = { m, n };
    n += sink(a);
  }
  c.put(k);
  if (k > 0) {
    int b[2] = { k, m };
    n += sink(b);
  }
  return n + k;
}
