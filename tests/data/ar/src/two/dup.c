/* dup.a member dup.o, the second of two of that name. */
int dup_two(void) { return 2; }
