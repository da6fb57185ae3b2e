// A C++ class with methods, a base class, a namespace and a template.
namespace geo {

class Shape {
 public:
  Shape(int id) : id_(id) {}
  virtual ~Shape() {}
  virtual int area() const = 0;
  int id() const { return id_; }
  static int count;

 private:
  int id_;
};

int Shape::count = 0;

class Rect : public Shape {
 public:
  Rect(int id, int w, int h) : Shape(id), w_(w), h_(h) { count++; }
  int area() const override { return w_ * h_; }
  void scale(int k);

 private:
  int w_, h_;
};

void Rect::scale(int k)
{
  w_ *= k;
  h_ *= k;
}

template <typename T>
T biggest(T a, T b)
{
  return a < b ? b : a;
}

}  // namespace geo

int run(int k)
{
  geo::Rect r(1, 2, 3);
  r.scale(k);
  int a = r.area();
  return geo::biggest(a, r.id()) + geo::biggest<long>(k, 4);
}
