/* libutil member neverused.o: nothing in uselib refers to it, and it refers
   to a symbol that is defined nowhere, so linking it in would fail. */
extern int does_not_exist(int);

int never_used(int x)
{
    return does_not_exist(x) + 1;
}

int never_used_data = 99;
