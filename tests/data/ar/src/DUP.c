/* dup.a member DUP.o: dup.o in other letter case. */
int dup_upper(void) { return 4; }
