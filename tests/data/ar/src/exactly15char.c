/* libnames member exactly15char.o: 15 characters, "exactly15char.o/" fills
   the 16-character header field. */
int fifteen_value(int x) { return x * 15 + 1; }
