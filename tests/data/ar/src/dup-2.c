/* dup.a member dup-2.o: the name that the second dup.o would get. */
int dup_minus_two(void) { return -2; }
