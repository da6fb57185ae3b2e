// Program "ctorlib", archive member: a C++ global object whose constructor
// g++ lists in .init_array.
extern "C" int trace;

struct Counter {
    int v;
    Counter(int x) : v(x * 3) { trace = trace * 10 + 3; }
};

static Counter counter(14);

extern "C" int object_value() { return counter.v; }
