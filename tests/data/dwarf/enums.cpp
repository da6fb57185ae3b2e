// Enumerations of one and two bytes, with and without an underlying type,
// next to one of four, packed into one structure.
#include <cstdint>

enum class Small : std::uint8_t { A, B = 200 };
enum class Tiny : signed char { M = -1, N = 1 };
enum Wide : short { W0 = -300, W1 = 300 };
enum Plain { P0, P1 };

struct Packed {
  Small s;
  Tiny t;
  Wide w;
  Plain p;
};

Packed packed = {Small::B, Tiny::M, W1, P1};

int use(Packed *p) { return static_cast<int>(p->s) + static_cast<int>(p->t) + p->w + p->p; }
