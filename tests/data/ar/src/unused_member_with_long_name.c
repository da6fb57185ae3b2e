/* libnames member unused_member_with_long_name.o: nothing calls it. */
int unused_value(int x) { return x - 1; }
