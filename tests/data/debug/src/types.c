/* Debug-information sample for the stabs to HLL converter: bit fields,
   nested structures, arrays of structures, unions, function pointers,
   enumerations, register variables, static locals, nested blocks and
   static functions that do not start at offset 0 of .text. */
typedef unsigned char byte;
typedef int (*binop)(int, int);

enum mode { MODE_OFF, MODE_ON = 3, MODE_AUTO = -2 };

struct flags {
    unsigned ready : 1;
    unsigned level : 3;
    signed delta : 4;
    unsigned wide;
};

struct inner {
    short s;
    byte tag[3];
};

struct outer {
    struct inner in;
    struct inner many[2];
    union {
        int i;
        float f;
    } u;
    binop op;
    long long big;
    double d;
    enum mode m;
};

struct outer table[4];
static struct flags state = { 1, 5, -3, 7 };
static long long counter = 40;
unsigned short shorts[2] = { 1, 2 };

int total(int total_arg)
{
    return total_arg + 1;
}

static int add(int a, int b)
{
    int sum = a + b;
    return sum;
}

static int apply(binop f, struct outer *o, int n)
{
    static int uses;
    static int seed = 11;
    register int r = n;
    int acc = 0;
    uses++;
    {
        int i;
        for (i = 0; i < n; i++) {
            struct inner tmp = o->many[i & 1];
            acc += f(tmp.s, seed);
            {
                char c = (char) tmp.tag[0];
                acc ^= c;
            }
        }
    }
    return acc + r + uses;
}

double scale(float x, double y, enum mode m)
{
    long double z = (long double) x * y;
    if (m == MODE_ON)
        z = -z;
    return (double) z;
}

int main(void)
{
    struct outer *o = &table[1];
    o->op = add;
    o->m = MODE_AUTO;
    state.level = 2;
    counter += total(state.delta);
    return apply(o->op, o, 3) + (int) scale(1.5f, 2.0, o->m) + shorts[1];
}
