/* At -O2 gcc keeps n in a register; onereg.s is the assembly gcc -O2
   -gdwarf-4 -S made of this file, its location lists edited: one gives n
   one register wherever sum has code (in two pieces), the other, of a
   copy named gappy, leaves a gap. */
int sum(const int *p, int n)
{
  int total = 0;
  for (int i = 0; i < n; i++) total += p[i];
  return total;
}
