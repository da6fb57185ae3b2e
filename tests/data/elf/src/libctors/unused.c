/* Program "ctorlib", archive member that nothing refers to: the linker must
   not pull it, so its constructor never runs. */
extern int trace;

__attribute__((constructor)) static void never(void) { trace = trace * 10 + 9; }

int unused_entry(void) { return trace; }
