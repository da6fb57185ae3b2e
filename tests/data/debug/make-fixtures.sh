#!/bin/bash
# Rebuilds the debug-information fixtures in this directory from the
# sources in src/ with gcc 12's stabs, and records what binutils reads from
# them (objdump -G, nm), which the tests compare the converted line tables
# and procedure addresses against.
#
#   bash make-fixtures.sh
#
# Needs gcc and g++ with -m32 support (gcc-multilib, g++-multilib) and GNU
# binutils.  Paths are relative; -fdebug-prefix-map keeps this machine's
# directories out of the objects.
set -euo pipefail
cd "$(dirname "$0")"

MAP="-fdebug-prefix-map=$PWD=."
OBJ="-m32 -c -fno-pie -fno-asynchronous-unwind-tables -fcommon -w $MAP"
PROG="-m32 -O2 -fno-pie -ffreestanding -fno-stack-protector -fno-builtin -fno-asynchronous-unwind-tables -fcommon -w $MAP"

record() {  # record OBJ: the stabs and the symbols as binutils reads them
    objdump -G "$1" | sed -n '/^Symnum/,$p' > "${1%.o}.stabs"
    nm --defined-only "$1" > "${1%.o}.nm"
}

gcc $OBJ -gstabs+ src/types.c -o types-stabsplus.o
gcc $OBJ -gstabs src/types.c -o types-stabs.o
g++ $OBJ -gstabs+ src/classes.cc -o classes-stabsplus.o
gcc $OBJ -gstabs+ src/quirks.c -o quirks-stabsplus.o
# Blocks side by side and in pieces, as only the optimiser writes them.
gcc $OBJ -O2 -gstabs+ src/siblings.c -o siblings-O2-stabsplus.o
g++ $OBJ -gstabs+ src/methods.cc -o methods-stabsplus.o
# Classes named through cross references before their definition.
g++ $OBJ -gstabs+ src/xrefs.cc -o xrefs-stabsplus.o
# Methods inlined from a header: changes of source file among the lines.
g++ $OBJ -O2 -gstabs+ src/inlined.cc -o inlined-O2-stabsplus.o
for o in types-stabsplus.o types-stabs.o classes-stabsplus.o quirks-stabsplus.o siblings-O2-stabsplus.o \
         methods-stabsplus.o xrefs-stabsplus.o inlined-O2-stabsplus.o; do record "$o"; done

# The calls program of ../elf, optimised and with stabs: converted with its
# debug segments it must still link and run as natively.
gcc $PROG -gstabs+ -c ../elf/src/calls-main.c -o calls-main-g.o
gcc $PROG -gstabs+ -c ../elf/src/calls-text.c -o calls-text-g.o

for o in *.o; do
    if strings -a "$o" | grep -q "$PWD"; then echo "$o holds an absolute path" >&2; exit 1; fi
done
