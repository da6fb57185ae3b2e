// Debug-information sample for the stabs to HLL converter, C++: methods
// whose types carry their argument lists: the this pointer of ordinary
// methods, none for static ones, arguments of class, pointer and reference
// type, constructors and destructors, a class used before its definition.
struct Point {
    int x, y;
};

class Path;

class Segment {
public:
    Segment(const Point &from, const Point &to) : a_(from), b_(to) {}
    ~Segment() { count_--; }
    int length() const;
    Segment shifted(Point by, int times) const;
    void join(Segment *next, Path &owner);
    static int count(bool live);
    static Segment *make(Point *p, const Segment &s);
private:
    Point a_, b_;
    static int count_;
};

class Path {
public:
    void add(const Segment &s) { n_ += s.length(); }
    int n_;
};

int Segment::count_ = 0;

int Segment::length() const
{
    int dx = b_.x - a_.x, dy = b_.y - a_.y;
    return dx * dx + dy * dy;
}

Segment Segment::shifted(Point by, int times) const
{
    Point a = {a_.x + by.x * times, a_.y + by.y * times};
    Point b = {b_.x + by.x * times, b_.y + by.y * times};
    return Segment(a, b);
}

void Segment::join(Segment *next, Path &owner)
{
    next->a_ = b_;
    owner.add(*this);
}

int Segment::count(bool live)
{
    return live ? count_ : -count_;
}

Segment *Segment::make(Point *p, const Segment &s)
{
    static Segment keep(*p, s.b_);
    return &keep;
}

int use(Path &path)
{
    Point o = {0, 0}, e = {3, 4};
    Segment s(o, e);
    Segment t = s.shifted(e, 2);
    s.join(&t, path);
    return t.length() + Segment::count(true) + Segment::make(&o, s)->length();
}
