#!/bin/bash
# Objects that users hand tarvok by mistake, as today's gcc makes them.
# Run from this directory; the objects are committed.
set -euo pipefail
cat > util.c <<'SRC'
int util(int x) { return x + 1; }
SRC
# Compiled without -m32: an x86-64 object.
gcc -c -O2 -fno-asynchronous-unwind-tables -fdebug-prefix-map="$PWD"=. util.c -o util64.o
# The same for i386 as it should be.
gcc -m32 -c -O2 -fno-pie -fno-asynchronous-unwind-tables -fdebug-prefix-map="$PWD"=. util.c -o util.o
