/* Program "names-dwarf": the names of ../../dwarf/names.c in a freestanding
   program.  Common globals (-fcommon), an initialised global and a static
   one; typedefs of a scalar, a pointer, a function pointer, a struct, a
   typedef and an enum (str used only through a pointer, count_t only as a
   struct member, binop only as an array element).  At -O2 gcc splits scan
   into scan and scan.cold (.text.unlikely): the error path is unlikely and
   calls a cold function; it runs twice here. */
#include "io.h"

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
    put_str("fail ");
    put_str(what);
    put_char(' ');
    put_int(code);
    put_nl();
    counter += code;
    totals.hits++;
    last_color = BLUE;
    cursor = &totals.where;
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

static __attribute__((noinline)) int count_names(str *list, int n)
{
    int len = 0;
    for (int i = 0; i < n && list[i]; i++)
        len++;
    return len;
}

__attribute__((noinline)) u32 mix(u32 a, point_t p)
{
    point_t q = p;
    color_t shade = GREEN;
    q.x += (int)a;
    totals.where = q;
    return (u32)(q.x * q.y) + shade + seed;
}

static char word1[] = "alpha", word2[] = "beta";

/* crt0 calls main with what the kernel left on the stack: argc, then
   argv[0] where argv would be; argv is only compared with 0. */
int main(int argc, char **argv)
{
    static str words[3] = {word1, word2, 0};
    point_t origin = {argc, 2};
    for (int i = 0; i < 8; i++)
        samples[i] = i * 3 - (i == 2 || i == 5 ? 20 : 0);
    samples[0] = argc;
    int s = scan(samples, 8, GREEN);
    put_str("scan ");
    put_int(s);
    put_nl();
    put_str("red ");
    put_int(scan(samples, 3, RED));
    put_nl();
    put_str("names ");
    put_int(count_names(words, 3));
    put_nl();
    put_str("mix ");
    put_uint(mix(3, origin));
    put_nl();
    put_str("counter ");
    put_int(counter);
    put_str(" hits ");
    put_uint(totals.hits);
    put_str(" where ");
    put_int(cursor ? cursor->x : -1);
    put_char(',');
    put_int(cursor ? cursor->y : -1);
    put_str(" color ");
    put_int(last_color);
    put_nl();
    return (s + counter + (argv != 0)) & 0xff;
}
