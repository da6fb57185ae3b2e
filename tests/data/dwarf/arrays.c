/* Arrays of one element and of unknown bound. */
int one[1];
int grid[2][1];
struct buf {
  int n;
  char data[];
} *bp;
int total(void)
{
  return one[0] + grid[1][0] + bp->data[0];
}
