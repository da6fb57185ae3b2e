// Program "cxx", shapes module: out-of-line methods, the vtables of Shape and
// Rect, and a loop of virtual calls through base pointers.
#include "cxx-shapes.h"

int Shape::area() const { return 0; }
const char *Shape::name() const { return "shape"; }

int Rect::area() const { return w_ * h_ + bonus(w_); }
const char *Rect::name() const { return "rect"; }

void Accum::add(int v)
{
    total_ += v;
    ++count_;
}

int Accum::total() const
{
    return total_;
}

Square sq_shapes(20, 6);     // constant-initialised: vptr to Square's vtable
Rect rect_shapes(21, 2, 9);  // constant-initialised: vptr to Rect's vtable

int total_area(Shape *const *shapes, int n, Accum &acc)
{
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        int a = shapes[i]->area();
        acc.add(a);
        sum += a * (i + 1);
    }
    return sum;
}
