// Program "comdat": an inline variable, a static local of an inline
// function and an inline function, defined by every module that includes
// this header (COMDAT groups; the first two bound STB_GNU_UNIQUE).  There
// must be one of each in the linked program.
#ifndef COMDAT_H
#define COMDAT_H
inline int shared_total = 5;

inline int next_id()
{
    static int id;
    return ++id;
}

inline int add_to_total(int x)
{
    shared_total += x;
    return shared_total;
}

int from_a();
int from_b();
#endif
