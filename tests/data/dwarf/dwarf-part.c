/* Multiplies two ints through a named local; signed overflow is undefined. */
int mul(int a, int b)
{
  int p = a * b;
  return p;
}
