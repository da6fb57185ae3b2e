/* libnames member a_rather_long_member_name.o: calls a member that comes
   later in the archive, so the library is searched more than once. */
int sixteen_value(int x);
int later_value(int x);
int long_value(int x) { return later_value(x) + sixteen_value(1); }
