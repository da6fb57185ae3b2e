/* Compiled with Debian's defaults (position-independent code): references
   through the GOT and the PLT that OMF cannot express. */
extern int g(int);
int counter;
static int scale = 3;
int f(int x) { return g(x) + counter * scale; }
