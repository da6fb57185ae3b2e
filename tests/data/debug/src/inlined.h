// Methods that inlined.cc inlines at -O2: their lines come from this file,
// so gcc writes a change of source file (N_SOL) among the lines of the
// functions that call them.
struct Cell {
  int *p;
  void put(int v) { *p = v; }
  int get() const { return *p; }
};
