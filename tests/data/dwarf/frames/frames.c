/* Frames of the kinds the converter meets: main realigned by gcc, a plain
   function, one that saves callee-saved registers, and a local with more
   alignment than the stack gives (clang then realigns the frame). */
int plain(int a, int b) { return a * b + 1; }

int saves(int n) {
  int r = 0;
  __asm__ volatile("" : : : "ebx", "esi", "edi");
  for (int i = 0; i < n; i++) r += plain(i, n);
  return r;
}

int aligned(int n) {
  int buf[8] __attribute__((aligned(32)));
  for (int i = 0; i < 8; i++) buf[i] = n + i;
  return buf[n & 7];
}

int main(int argc, char **argv) { return saves(argc) + aligned(argc) + (argv[0] != 0); }
