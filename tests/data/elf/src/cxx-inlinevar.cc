// A static local in an inline function and an inline variable: g++ gives
// them STB_GNU_UNIQUE binding in COMDAT groups.
inline int next_id()
{
    static int id = 100;
    return ++id;
}

inline int shared_total = 7;

int take_id()
{
    shared_total += 1;
    return next_id() + shared_total;
}
