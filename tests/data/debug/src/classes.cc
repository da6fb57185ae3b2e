// Debug-information sample for the stabs to HLL converter, C++: a class
// hierarchy with virtual and non-virtual methods, constructors and
// destructors, a static member, protection, references and a nested block.
enum Kind { KIND_NONE, KIND_SQUARE = 4 };

class Shape {
public:
    Shape(int id) : id_(id) {}
    virtual ~Shape() {}
    virtual int area() const = 0;
    int id() const { return id_; }
    static int created;
protected:
    int id_;
};

class Square : public Shape {
public:
    explicit Square(int side) : Shape(KIND_SQUARE), side_(side) { created++; }
    int area() const { return side_ * side_; }
    void grow(int by) { side_ += by; }
private:
    int side_;
};

int Shape::created = 0;

int measure(const Shape &s, Kind k)
{
    int a = s.area();
    {
        int twice = a * 2;
        if (k == KIND_SQUARE)
            a = twice;
    }
    return a;
}

int run(int n)
{
    Square sq(n);
    sq.grow(1);
    return measure(sq, KIND_SQUARE) + sq.id();
}
