/* Names and typedefs: common globals (-fcommon), an initialised global and
   a static one; typedefs of a scalar, a pointer, a function pointer, a
   struct, a typedef and an enum.  str is used only through a pointer
   (str *), count_t only as a struct member, binop only as an array
   element.  gcc -O2 splits scan into scan and scan.cold: the error path
   is unlikely and calls a cold function. */
typedef unsigned int u32;
typedef u32 count_t;
typedef char *str;
typedef int (*binop)(int, int);
typedef struct point { int x, y; } point_t;
typedef enum color { RED, GREEN = 5, BLUE } color_t;

struct tally {
  count_t hits;
  point_t where;
};

int counter;
int samples[8];
struct tally totals;
point_t *cursor;
u32 seed = 12345;
static color_t last_color;

static int add(int a, int b) { return a + b; }
static int sub(int a, int b) { return a - b; }
binop ops[2] = {add, sub};

__attribute__((noinline, cold)) void fail(const char *what, int code)
{
  counter += code;
  totals.hits++;
  last_color = BLUE;
  cursor = &totals.where;
  samples[code & 7] = what[0];
}

int scan(const int *v, int n, color_t c)
{
  int sum = 0;
  for (int i = 0; i < n; i++) {
    int bad = v[i] < 0;
    if (__builtin_expect(bad, 0)) {
      fail("negative", i);
      fail("value", v[i]);
      sum -= v[i];
      continue;
    }
    sum = ops[c == RED](sum, v[i]);
  }
  last_color = c;
  return sum;
}

static int count_names(str *list, int n)
{
  int len = 0;
  for (int i = 0; i < n && list[i]; i++)
    len++;
  return len;
}

u32 mix(u32 a, point_t p)
{
  point_t q = p;
  color_t shade = GREEN;
  q.x += (int)a;
  totals.where = q;
  return (u32)(q.x * q.y) + shade + seed;
}

int main(int argc, char **argv)
{
  point_t origin = {argc, 2};
  samples[0] = argc;
  int s = scan(samples, 8, GREEN);
  return s + count_names((str *)argv, argc) + (int)mix(3, origin) + (int)totals.hits;
}
