/* Cases where the stabs name things in a way the converter must see
   through: a function named like an earlier parameter (its symbol finds
   the parameter's entry first), static variables without initial value
   at file scope and in a function (they live in .bss, reached through the
   section symbol), and a static function after another one. */
static int zero_filled;
static int padding[3];
static int later_zero;

int shadow(int count)
{
    static int hits;
    hits += count;
    return hits + padding[1];
}

static int helper(int v)
{
    return v * 2;
}

int count(void)
{
    later_zero++;
    return zero_filled + helper(later_zero) + shadow(1);
}
