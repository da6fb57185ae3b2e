// Functions inside functions: a non-capturing and a capturing lambda, a
// lambda in a member function, a lambda in a lambda, a class defined in a
// function with a method and a static method; aliases made with using and
// typedef, used by variables.
using number = int;
typedef const char *text;
using counter_t = unsigned long;

struct Counter {
  number base;
  number run(number n) {
    auto add = [this](number k) { return base + k; };
    return add(n);
  }
};

number apply(number v) {
  auto twice = [](number x) { return 2 * x; };
  number offset = 3;
  auto shift = [&offset](number x) { return x + offset; };
  auto outer = [offset](number x) {
    auto inner = [x](number y) { return x * y; };
    return inner(offset) + 1;
  };
  return twice(v) + shift(v) + outer(v);
}

number local_class(number v) {
  struct Local {
    number k;
    number get() const { return k * 2; }
    static number make(number a) { return a + 1; }
  };
  Local l{Local::make(v)};
  return l.get();
}

int main() {
  text label = "nested";
  counter_t total = 0;
  Counter c{10};
  total += c.run(5);
  total += apply(4);
  total += local_class(6);
  return static_cast<int>(total) + label[0];
}
