/* libnames member exactly16chars.o: 16 characters, one too many for the
   header, so it goes into the "//" table. */
int sixteen_value(int x) { return x * 16 + 2; }
