/* Adds one to its argument; INT_MAX would overflow, which is undefined. */
int util(int x) { return x + 1; }
