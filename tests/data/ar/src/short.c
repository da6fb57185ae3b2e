/* libnames member short.o: a name that fits the header with its "/". */
int short_value(int x) { return x * 3; }
