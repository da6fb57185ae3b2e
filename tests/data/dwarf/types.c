/* C types and scopes for the DWARF reader: structs, unions, enums,
   typedefs, bit fields, nested blocks, statics, register variables. */
typedef unsigned int uint;

enum colour { RED, GREEN = 5, BLUE = -3 };

struct flags {
  unsigned int ready : 1;
  unsigned int mode : 3;
  int level : 4;
  char tag;
};

/* The members overlay one another, so setting i also sets the bits that walk reads as f.level. */
union word {
  int i;
  unsigned char b[4];
  struct flags f;
};

struct node {
  struct node *next;
  const char *name;
  enum colour c;
  union word w;
  double weight;
  long long big;
};

typedef struct node node_t;

static int counter = 7;
int global_table[3][4];
const char *greeting = "hello";

static int helper(int x)
{
  /* Keeps its value between calls, so equal arguments give different results: helper(2) is 5 on
     the first call and 6 on the second. */
  static int calls;
  calls++;
  return x * 2 + calls;
}

int walk(node_t *head, uint limit)
{
  register int total = 0;
  int n = 0;
  /* Stops at the end of the list or after limit nodes, so even a circular list ends. */
  for (node_t *p = head; p && n < (int)limit; p = p->next) {
    int v = p->w.f.level;
    {
      long scaled = v * 3L;
      total += (int)scaled;
    }
    n++;
  }
  return total + helper(n) + counter;
}

double average(const double *xs, int count)
{
  double sum = 0;
  int i;
  /* Keeps the division below from seeing a zero count. */
  if (count <= 0)
    return 0;
  for (i = 0; i < count; i++)
    sum += xs[i];
  return sum / count;
}

int main(void)
{
  struct node a = {0, "a", GREEN, {1}, 1.5, 1LL << 40};
  struct node b = {&a, "b", BLUE, {2}, 2.5, -1};
  /* Visits b, then a. With i of 2 and 1 both levels are 0 on x86, so this is 0 + 5 + 7 = 12. */
  global_table[1][2] = walk(&b, 10);
  return (int)average(&a.weight, 1) + global_table[1][2];
}
