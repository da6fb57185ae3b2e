/* gcc -fshort-enums: each enumeration takes the least room its values need. */
enum level { LOW, HIGH = 250 };
enum delta { DOWN = -2, UP = 2 };
enum big { ONE = 1, MANY = 70000 };
struct sample {
  enum level l;
  enum delta d;
  enum big b;
} sample = {HIGH, DOWN, MANY};
