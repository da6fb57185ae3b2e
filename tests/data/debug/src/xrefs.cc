// Debug-information sample for the stabs to HLL converter, C++: classes
// that the stabs name through a cross reference before their definition,
// as the standard containers do.  g++ names a template's instances alike
// ("Pair"), so a reference to Pair<char> finds Pair<int> by its name, and
// it defines a nested class as "List::Impl" but refers to it as "Impl".
// The this pointer of every method must still be of its own class.
template <class T> struct Pair {
    T a, b;
    Pair() : a(), b() {}
    Pair(const Pair &o) : a(o.a), b(o.b) {}
    ~Pair() {}
    T sum() const { return a + b; }
};

template <class T> struct Node {
    Pair<T> value;
    Node *next;
    Pair<T> *get() { return &value; }
};

template <class T> struct List {
    struct Impl {
        Node<T> *head;
        Impl() : head(0) {}
        ~Impl() {}
        void push(Node<T> *n) { n->next = head; head = n; }
    };
    Impl impl;
    void add(Node<T> *n) { impl.push(n); }
};

Pair<int> first;
List<char> chars;
List<int> ints;

int use(Node<char> *c, Node<int> *i)
{
    chars.add(c);
    ints.add(i);
    return c->get()->sum() + i->get()->sum() + first.sum();
}
