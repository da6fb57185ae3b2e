/* Debug-information sample: a struct, an enum, a static local, register
   variables and nested blocks. */
enum colour { RED, GREEN = 5, BLUE };

struct point {
    int x, y;
    enum colour c;
    const char *label;
    struct point *next;
};

static struct point origin = { 0, 0, RED, "origin", 0 };
int greeting_count;

int distance2(const struct point *a, const struct point *b)
{
    register int dx = a->x - b->x;
    register int dy = a->y - b->y;
    return dx * dx + dy * dy;
}

/* Adds 25 plus a colour value per round: 5 on even rounds, 6 on odd ones, so hello(2) is 61. With
   n of zero or less it returns 0 but still counts the call. */
int hello(int n)
{
    static int calls;
    struct point p = { 3, 4, GREEN, "p", &origin };
    int total = 0;

    ++calls;
    {
        int i;
        for (i = 0; i < n; ++i) {
            register int d = distance2(&p, p.next);
            {
                enum colour c = (i & 1) ? BLUE : p.c;
                total += d + (int) c;
            }
        }
    }
    /* Adds the running call number, not 1, so three calls bring it from 0 to 1, 3 and 6. */
    greeting_count += calls;
    return total;
}
