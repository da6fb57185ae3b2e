// A class first reached through a reference to const: its const methods'
// this pointers lead back to it through that same const type.
struct Counter {
  int n = 0;
  int get() const { return n; }
  bool same(const Counter &o) const { return n == o.n; }
};

int peek(const Counter &c)
{
  return c.get() + c.same(c);
}
