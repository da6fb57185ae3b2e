/* esc.a member ../escape/member_named_with_a_path.o (stored with its path). */
int esc_long(void) { return 10; }
