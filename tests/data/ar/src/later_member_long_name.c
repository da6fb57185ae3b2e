/* libnames member later_member_long_name.o. */
int later_value(int x) { return x * 27 + 5; }
