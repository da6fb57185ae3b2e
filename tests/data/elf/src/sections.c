/* Compiled with -O2 -ffunction-sections -fdata-sections: functions, data,
   bss and read-only data in their own sections, strings in mergeable string
   sections (.rodata.str1.1 and .rodata.<function>.str1.1), and dense
   switches that become jump tables. */

int counter = 1;
static int table[4] = { 10, 20, 30, 40 };
int zeroed[8] = { 0 };
const char *const messages[3] = { "first message", "second", "third one" };
const char *const labels[2] = { "label-a", "label-b" };   /* used by no function */

static int helper(int x)
{
    return table[x & 3] + x;
}

const char *pick(int sel)
{
    switch (sel) {
    case 0: return messages[0];
    case 1: return messages[1];
    case 2: return "two";
    case 3: return messages[2];
    case 4: return "four";
    case 5: return "five";
    case 6: return messages[helper(sel) & 1];
    case 7: return "seven";
    default: return "other";
    }
}

int compute(int sel, int x)
{
    switch (sel) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: return helper(x);
    case 3: return x - counter;
    case 4: return x ^ 0x55;
    case 5: return zeroed[x & 7];
    case 6: return x << 4;
    case 7: return -x;
    default: return 0;
    }
}

int bump(void)
{
    zeroed[counter & 7] += 1;
    return ++counter;
}
