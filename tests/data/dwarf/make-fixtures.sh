#!/usr/bin/env bash
# Makes the DWARF fixtures and their reference texts:
#   NAME.o            the object
#   NAME.info.txt     readelf --debug-dump=info (unrelocated, as readelf prints ET_REL)
#   NAME.lines.txt    objdump --dwarf=decodedline
#   NAME.syms.txt     readelf -sW (the symbols that relocated addresses are checked against)
# Needs gcc-multilib, g++-multilib, clang, binutils.
# hostile-symtab-size.o is not made here: the elf fuzz target found it (a
# symbol table whose header claims gigabytes), and it is kept as it was.
set -euo pipefail
cd "$(dirname "$0")"
common=(-m32 -c -fno-pie -fno-pic -fno-asynchronous-unwind-tables -fdebug-prefix-map="$PWD"=.)

make_one() {  # make_one NAME COMPILER FLAGS... SOURCE
  local name="$1"; shift
  "$@" "${common[@]}" -o "$name.o"
  readelf --debug-dump=info "$name.o" > "$name.info.txt"
  objdump --dwarf=decodedline "$name.o" | sed 1,2d > "$name.lines.txt"
  readelf -sW "$name.o" > "$name.syms.txt"
}

make_one c-O0-dw2 gcc -g -gdwarf-2 -O0 types.c
make_one c-O0-dw3 gcc -g -gdwarf-3 -O0 types.c
make_one c-O0-dw4 gcc -g -gdwarf-4 -O0 types.c
make_one c-O0-dw5 gcc -g -gdwarf-5 -O0 types.c
# -g3: macros in .debug_macro, which the converter does not read.
make_one c-O0-g3-dw5 gcc -g3 -gdwarf-5 -O0 types.c
make_one c-O2-dw4 gcc -g -gdwarf-4 -O2 types.c
make_one c-O2-dw5 gcc -g -gdwarf-5 -O2 types.c
make_one c-O2-ffs-dw5 gcc -g -gdwarf-5 -O2 -ffunction-sections -fdata-sections types.c
make_one c-O0-ffs-dw4 gcc -g -gdwarf-4 -O0 -ffunction-sections types.c
make_one cxx-O0-dw4 g++ -g -gdwarf-4 -O0 shapes.cpp
make_one cxx-O0-dw5 g++ -g -gdwarf-5 -O0 shapes.cpp
make_one cxx-O2-dw4 g++ -g -gdwarf-4 -O2 shapes.cpp
make_one cxx-O2-dw5 g++ -g -gdwarf-5 -O2 shapes.cpp
make_one clang-c-O0-dw5 clang --target=i386-linux-gnu -g -gdwarf-5 -O0 types.c
make_one clang-c-O2-dw5 clang --target=i386-linux-gnu -g -gdwarf-5 -O2 -ffunction-sections types.c
make_one clang-cxx-O0-dw4 clang++ --target=i386-linux-gnu -g -gdwarf-4 -O0 shapes.cpp
# Type units in .debug_info (DW_UT_type, DW_FORM_ref_sig8).
make_one clang-cxx-types-dw5 clang++ --target=i386-linux-gnu -g -gdwarf-5 -fdebug-types-section -O0 shapes.cpp
# A skeleton unit; the split unit's .dwo is not kept.
# Skeleton units (DWARF 5, and DWARF 4 with the GNU forms); the split units'
# .dwo files are not kept, and readelf is run again without them (it would
# follow them).
for v in 4 5; do
  make_one c-split-dw$v gcc -g -gdwarf-$v -gsplit-dwarf -O0 types.c
  rm -f ./*.dwo
  readelf --debug-dump=info c-split-dw$v.o > c-split-dw$v.info.txt
done
# Type units in the compile units' own .debug_info, as a relocatable link
# of the object above leaves them once its COMDAT groups are gone.
objcopy --remove-section .group clang-cxx-types-dw5.o types-nogroup.o
ld -m elf_i386 -r types-nogroup.o -o clang-cxx-types-merged-dw5.o
rm -f types-nogroup.o
readelf --debug-dump=info clang-cxx-types-merged-dw5.o > clang-cxx-types-merged-dw5.info.txt
objdump --dwarf=decodedline clang-cxx-types-merged-dw5.o | sed 1,2d > clang-cxx-types-merged-dw5.lines.txt
readelf -sW clang-cxx-types-merged-dw5.o > clang-cxx-types-merged-dw5.syms.txt
# A clone of a static function (scale_by.constprop.0).
make_one clone-O2-dw5 gcc -g -gdwarf-5 -O2 clone.c
# A function in two pieces (check and check.cold).
make_one cold-O2-dw5 gcc -g -gdwarf-5 -O2 cold.c
# Sibling scopes whose pieces -O2 interleaves.
make_one blocks-O2-dw5 gcc -g -gdwarf-5 -O2 blocks.c
# A class first reached through a reference to const.
make_one cxx-constref-dw5 g++ -g -gdwarf-5 -O0 constref.cpp
# Arrays of one element and of unknown bound.
make_one arrays-dw5 gcc -g -gdwarf-5 -O0 arrays.c
# Enumerations of one and two bytes (C++ underlying types, -fshort-enums).
make_one enums-dw5 g++ -g -gdwarf-5 -O0 enums.cpp
# Strict DWARF 4 gives no encoding on an enumeration, only its underlying
# type; strict DWARF 2 neither.
make_one short-enums-dw4 gcc -g -gdwarf-4 -gstrict-dwarf -O0 -fshort-enums short-enums.c
make_one short-enums-dw2 gcc -g -gdwarf-2 -gstrict-dwarf -O0 -fshort-enums short-enums.c
# Location lists that give one place for a whole scope, and one that does
# not (onereg.s says how it was made).
as --32 onereg.s -o onereg.o
# An object with both stabs (add) and DWARF (mul), as a relocatable link
# of two objects makes it.
gcc -gstabs+ -O0 "${common[@]}" stabs-part.c -o stabs-part.o
gcc -g -O0 "${common[@]}" dwarf-part.c -o dwarf-part.o
ld -m elf_i386 -r stabs-part.o dwarf-part.o -o stabs-and-dwarf.o
rm -f stabs-part.o dwarf-part.o
