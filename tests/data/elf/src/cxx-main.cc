// Program "cxx", main module: objects of all classes in initialised data,
// virtual calls through base pointers, the shared inline function.
#include "io.h"
#include "cxx-shapes.h"

static Shape plain(1);
static Rect r1(2, 3, 4);
Square sq1(3, 5);
static Accum acc;

static Shape *const all[] = { &plain, &r1, &sq1, &sq_shapes, &rect_shapes };

int main()
{
    unsigned sum = 0;
    for (Shape *const s : all) {
        put_str(s->name());
        put_char('#');
        put_int(s->id());
        put_char('=');
        put_int(s->area());
        put_char(' ');
        sum = sum * 3 + static_cast<unsigned>(s->area());
    }
    put_nl();
    int t = total_area(all, 5, acc);
    put_str("total_area = ");
    put_int(t);
    put_str(", acc = ");
    put_int(acc.total());
    put_char('/');
    put_int(acc.count());
    put_str(", bonus(13) = ");
    put_int(bonus(13));
    put_nl();
    sum += static_cast<unsigned>(t + acc.total() + acc.count() + bonus(13));
    return static_cast<int>(sum % 256u);
}
