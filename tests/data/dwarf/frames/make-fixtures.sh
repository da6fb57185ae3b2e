#!/usr/bin/env bash
# Makes the call frame information fixtures and their reference texts:
#   NAME.o            the object
#   NAME.interp.txt   readelf --debug-dump=frames-interp (the CFA at each row)
#   NAME.frames.txt   readelf --debug-dump=frames (the instructions)
# -eh objects keep gcc's and clang's default .eh_frame; -debug ones are made
# with -fno-asynchronous-unwind-tables, which moves the C frames to
# .debug_frame.  Needs gcc-multilib, g++-multilib, clang, binutils.
set -euo pipefail
cd "$(dirname "$0")"
common=(-m32 -c -g -fdebug-prefix-map="$PWD"=.)

make_one() {  # make_one NAME COMPILER FLAGS... SOURCE
  local name="$1"; shift
  "$@" "${common[@]}" -o "$name.o"
  readelf --debug-dump=frames-interp "$name.o" > "$name.interp.txt"
  readelf --debug-dump=frames "$name.o" > "$name.frames.txt"
}

# main realigned (its CFA an expression in the body), plain and
# register-saving functions; -O2 keeps no frame pointer and remembers states.
make_one gcc-c-O0-eh gcc -O0 frames.c
make_one gcc-c-O0-debug gcc -O0 -fno-asynchronous-unwind-tables frames.c
make_one gcc-c-O2-eh gcc -O2 frames.c
make_one gcc-c-O2-debug gcc -O2 -fno-asynchronous-unwind-tables frames.c
# endbr32 before the first push.
make_one gcc-c-cet-eh gcc -O0 -fcf-protection frames.c
# clang realigns the frame of the over-aligned local; its .debug_frame
# CIEs are of version 4.
make_one clang-c-O0-eh clang --target=i386-linux-gnu -O0 frames.c
make_one clang-c-O0-debug clang --target=i386-linux-gnu -O0 -fno-asynchronous-unwind-tables frames.c
# C++ with exceptions: "zPLR" CIEs, LSDA pointers in the FDEs; PIE gives
# the personality an indirect pc-relative pointer, -fno-pie an absolute one.
make_one gcc-cxx-O0-eh g++ -O0 exc.cpp
make_one gcc-cxx-O2-nopie-eh g++ -O2 -fno-pie exc.cpp
make_one clang-cxx-O0-eh clang++ --target=i386-linux-gnu -O0 exc.cpp
