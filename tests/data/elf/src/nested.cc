// Program "nested-dwarf": the lambdas and the local class of
// ../../dwarf/nested.cpp at -O0 in a freestanding program.  A
// non-capturing and a capturing lambda, a lambda in a member function, a
// lambda in a lambda, a class defined in a function with a method and a
// static method; aliases made with using and typedef, used by variables.
#include "io.h"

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
    offset = 4;  // shift sees 4, outer keeps its copy 3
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

static void show(text label, counter_t value) {
    put_str(label);
    put_str(" = ");
    put_uint(static_cast<unsigned>(value));
    put_nl();
}

int main() {
    text label = "total";
    counter_t total = 0;
    Counter c{10};
    number r = c.run(5);
    show("run", r);
    total += r;
    number a = apply(4);
    show("apply", a);
    total += a;
    number l = local_class(6);
    show("local", l);
    total += l;
    show(label, total);
    return static_cast<int>(total);
}
