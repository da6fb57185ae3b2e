/* Program "weak", the weak module: weak definitions of hook and table that
   the strong module overrides, a weak function nobody overrides, and uses of
   its own weak hook and table (both at non-zero offsets of their sections). */

int weak_pad = 3;       /* gcc emits the variables in reverse order: table lands at .data+8 */
__attribute__((weak)) int table[4] = { 1, 2, 3, 4 };

static __attribute__((noinline)) int pad_fn(int x)  /* hook is not at .text+0 */
{
    return x * 5 + weak_pad;
}

int first_fn(int x)
{
    return pad_fn(x) + 1;
}

__attribute__((weak)) int hook(void)
{
    return 100;
}

/* Weak, not overridden anywhere: this definition is used. */
__attribute__((weak)) int weak_default(int x)
{
    return x * 7 + table[1];
}

/* Calls its own (overridden) hook and reads its own (overridden) table. */
int weak_side(void)
{
    return hook() * 3 + table[2] + first_fn(1);
}

/* Data pointers to the weak objects. */
int *table_ptr = &table[3];
int (*hook_ptr)(void) = hook;
