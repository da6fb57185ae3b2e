/* A thread-local variable (R_386_TLS_LE even without -fpic). */
__thread int per_thread;
int get(void) { return per_thread; }
