/* Debug-information sample for the stabs to HLL converter, C at -O2: gcc
   writes blocks side by side inside a function (no bracket pair round the
   body when the body keeps no variable of its own), splits a block into
   pieces where the optimiser moved its code, and keeps parameters in
   registers ("n:r" after "n:p"). */
int sink(int *);
int g;

int siblings(int n, int m)
{
    int total = 0;
    if (n > 0) {
        int a[2] = { n, 3 };
        total += sink(a);
    }
    if (m > 0) {
        int b[2] = { m, 5 };
        total += sink(b);
        {
            int c[2] = { total, 7 };
            total += sink(c);
        }
    }
    for (int i = 0; i < n; i++) {
        int d = i;
        total += sink(&d);
    }
    return total;
}

static int helper(int x)
{
    int r = x * 7;
    if (x) {
        int y[3] = { r, x, 1 };
        r += sink(y);
    }
    return r + sink(&r);
}

int after(int k)
{
    static int calls;
    calls++;
    return helper(k) + g + calls;
}
