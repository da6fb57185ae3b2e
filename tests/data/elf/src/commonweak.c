/* Symbol kinds: common symbols of sizes 1, 200 and 74565, a weak defined
   function, an undefined weak symbol, an undefined strong external, a .bss
   global and a static function. */

char common_1;
char common_200[200];
char common_74565[74565];

int bss_global = 0;

extern int strong_ext(int);
extern int weak_ext(int) __attribute__((weak));

static int static_fn(int x)
{
    return x * 2 + common_1;
}

__attribute__((weak)) int weak_fn(int x)
{
    return static_fn(x) + common_200[x] + common_74565[70000];
}

int use_all(int x)
{
    bss_global += x;
    if (weak_ext)
        x += weak_ext(x);
    return strong_ext(x) + weak_fn(x);
}
