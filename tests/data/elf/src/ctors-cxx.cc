// Program "ctors", C++ module: a global object with a constructor that
// must run before main.
extern "C" int trace;
extern "C" int cxx_value;

struct Recorder {
    int v;
    Recorder(int x) : v(x * 7) { cxx_value = v; trace = trace * 10 + 9; }
};

Recorder recorder(6);
