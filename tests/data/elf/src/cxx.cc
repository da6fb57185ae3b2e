// A class with methods, a derived class with virtual functions (vtable),
// an inline function and an inline method.
inline int twice(int x)
{
    return x + x;
}

class Base {
public:
    Base(int v) : value_(v) {}
    virtual int get() const;
    virtual int scaled(int k) const { return value_ * k; }
    int plain() const { return twice(value_); }
protected:
    int value_;
};

class Derived : public Base {
public:
    Derived(int v, int extra) : Base(v), extra_(extra) {}
    int get() const override;
private:
    int extra_;
};

int Base::get() const
{
    return value_;
}

int Derived::get() const
{
    return value_ + extra_;
}

int call_virtual(const Base &b)
{
    return b.get() + b.scaled(3) + b.plain();
}

int make_and_call(int v)
{
    Derived d(v, 5);
    return call_virtual(d) + twice(v);
}
