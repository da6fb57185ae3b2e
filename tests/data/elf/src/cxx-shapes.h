// Program "cxx": classes shared by both modules.
#ifndef CXX_SHAPES_H
#define CXX_SHAPES_H

// Inline function used from both modules; noinline keeps it out of line, so
// each module emits its own copy (a weak symbol in a COMDAT group).
__attribute__((noinline)) inline int bonus(int x)
{
    return (x & 7) + 1;
}

struct Shape {
    constexpr Shape(int id) : id_(id) {}
    virtual int area() const;              // key function: vtable in cxx-shapes.o
    virtual const char *name() const;
    int id() const { return id_; }
    int id_;
};

struct Rect : Shape {
    constexpr Rect(int id, int w, int h) : Shape(id), w_(w), h_(h) {}
    int area() const override;
    const char *name() const override;
    int w_, h_;
};

// Every virtual function is inline: no key function, so every module that
// needs the vtable emits it (COMDAT).
struct Square : Rect {
    constexpr Square(int id, int s) : Rect(id, s, s) {}
    int area() const override { return w_ * w_ + bonus(id_); }
    const char *name() const override { return "square"; }
};

class Accum {
public:
    constexpr Accum() : total_(0), count_(0) {}
    void add(int v);
    int total() const;
    int count() const { return count_; }
private:
    int total_;
    int count_;
};

int total_area(Shape *const *shapes, int n, Accum &acc);
extern Square sq_shapes;
extern Rect rect_shapes;

#endif
