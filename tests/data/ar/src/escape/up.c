/* esc.a member ../escape/up.o (stored with its path). */
int esc_short(void) { return 11; }
