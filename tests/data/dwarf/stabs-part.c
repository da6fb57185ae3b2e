/* Adds two ints through a named local; signed overflow is undefined. */
int add(int a, int b)
{
  int s = a + b;
  return s;
}
