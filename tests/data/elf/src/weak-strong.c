/* Program "weak", the strong module: strong definitions of hook and table. */
int hook(void)
{
    return 5;
}

int table[4] = { 50, 60, 70, 80 };
