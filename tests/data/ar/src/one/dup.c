/* dup.a member dup.o, the first of two of that name. */
int dup_one(void) { return 1; }
