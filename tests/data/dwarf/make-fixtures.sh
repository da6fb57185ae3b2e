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
  describe "$name"
}

describe() {  # describe NAME: the reference texts of NAME.o
  readelf --debug-dump=info "$1.o" > "$1.info.txt"
  objdump --dwarf=decodedline "$1.o" | sed 1,2d > "$1.lines.txt"
  readelf -sW "$1.o" > "$1.syms.txt"
}

# make_frames NAME eh|df COMPILER FLAGS... SOURCE: as make_one, but with
# the compiler's default unwind tables (eh: .eh_frame) or with
# -fno-asynchronous-unwind-tables (df: .debug_frame, as -g then writes it);
# also NAME.frames.txt = readelf --debug-dump=frames.
make_frames() {
  local name="$1" kind="$2" flags=() f; shift 2
  for f in "${common[@]}"; do
    [ "$kind" = eh ] && [ "$f" = -fno-asynchronous-unwind-tables ] || flags+=("$f")
  done
  "$@" "${flags[@]}" -o "$name.o"
  describe "$name"
  readelf --debug-dump=frames "$name.o" > "$name.frames.txt"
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
# Names (names.c, -fcommon): common int, array, struct and pointer, an
# initialised global, a static one; typedefs of a scalar, a pointer, a
# function pointer, a struct, a typedef and an enum (str used only as
# str *, count_t only as a struct member, binop only as an array element).
# gcc -O2 splits scan into scan (.text) and scan.cold (.text.unlikely; the
# unlikely path calls the cold function fail, which __builtin_expect alone
# does not make gcc split): scan's DW_AT_ranges has two pieces,
# .text+0x20..0x7a and .text.unlikely+0x2c..0x57 (the ranges in .debug_rnglists
# are section-relative until relocated).  clang -O2 does not split scan.
for v in 4 5; do
  make_one names-gcc-O0-dw$v gcc -g -gdwarf-$v -O0 -fcommon names.c
  make_one names-clang-O0-dw$v clang --target=i386-linux-gnu -g -gdwarf-$v -O0 -fcommon names.c
done
make_one names-gcc-O2-dw5 gcc -g -gdwarf-5 -O2 -fcommon names.c
make_one names-clang-O2-dw5 clang --target=i386-linux-gnu -g -gdwarf-5 -O2 -fcommon names.c
# Functions inside functions (nested.cpp, -O0): lambdas, a lambda in a
# member function, a lambda in a lambda, a local class with a method and
# a static method.  Every operator() and local-class method is a
# DW_TAG_subprogram with DW_AT_low_pc, but
# - g++ puts the definitions inside the classes, nested in the function:
#   each closure type (an unnamed DW_TAG_structure_type) is a child of the
#   DW_TAG_subprogram that defines the lambda (apply's three at depth 2,
#   the inner lambda's in a DW_TAG_lexical_block of the outer operator(),
#   depth 5), and its operator() child has DW_AT_low_pc itself, without
#   DW_AT_specification; the same for Local::get and Local::make inside
#   DW_TAG_structure_type Local in local_class.  Those in apply and
#   local_class have no DW_AT_linkage_name (their symbols are LOCAL:
#   _ZZ5applyiENKUliE_clEi, _ZZ11local_classiENK5Local3getEv ...).  Only
#   Counter::run (inline, WEAK in a COMDAT section) is defined at unit level
#   with DW_AT_specification, and its lambda's closure, with the
#   operator() defined in it, is a child of that definition;
# - clang++ puts only declarations there (an unnamed DW_TAG_class_type in
#   the function that defines the lambda, Local in local_class, the inner
#   closure in the outer operator()'s definition, Counter::run's in run's
#   definition) and every definition at unit level: a DW_TAG_subprogram
#   with DW_AT_low_pc, DW_AT_linkage_name (_ZZ5applyiENK3$_0clEi,
#   _ZZ11local_classiENK5Local3getEv ...) and DW_AT_specification pointing
#   at the declaration in the function.
for v in 4 5; do
  make_one nested-gxx-O0-dw$v g++ -g -gdwarf-$v -O0 nested.cpp
  make_one nested-clang-O0-dw$v clang++ --target=i386-linux-gnu -g -gdwarf-$v -O0 nested.cpp
done
# Frames (frames.c, -O0), with NAME.frames.txt:
# - gcc: every frame base is DW_OP_call_frame_cfa; main realigns its stack
#   and its FDE sets the CFA with DW_CFA_def_cfa_expression (DW_OP_breg5
#   (ebp): -12; DW_OP_deref) in the body, argc and argv are DW_OP_fbreg 0
#   and 4, its locals DW_OP_breg5 (ebp); aligned_sum's locals are
#   DW_OP_breg4 (esp) (frames-gcc-O0-dw5, frames-gcc-O0-dw4-df);
# - clang: frame bases DW_OP_reg5 (ebp); aligned_sum's locals are
#   DW_OP_breg4 (esp) N; make_big's local result, built in the caller's
#   return slot, is DW_OP_fbreg 8; DW_OP_deref (the hidden pointer)
#   (frames-clang-O0-dw4, -dw5, -dw5-df).
# eh: .eh_frame (the default unwind tables); df: .debug_frame.
make_frames frames-gcc-O0-dw5 eh gcc -g -gdwarf-5 -O0 frames.c
make_frames frames-gcc-O0-dw4-df df gcc -g -gdwarf-4 -O0 frames.c
# DWARF 2 gives the frame base as a list that follows the CFA.
make_frames frames-gcc-O0-dw2-df df gcc -g -gdwarf-2 -O0 frames.c
make_frames frames-clang-O0-dw4 eh clang --target=i386-linux-gnu -g -gdwarf-4 -O0 frames.c
make_frames frames-clang-O0-dw5 eh clang --target=i386-linux-gnu -g -gdwarf-5 -O0 frames.c
make_frames frames-clang-O0-dw5-df df clang --target=i386-linux-gnu -g -gdwarf-5 -O0 frames.c
# A lambda that stays a function of its own inside a function in two
# pieces: it is one procedure, not one for each piece of the function.
make_one nested-cold-O2-dw5 g++ -g -gdwarf-5 -O2 nested-cold.cpp
# More procedures with variables left out than -v names one by one.
make_one many-left-out gcc -g -gdwarf-5 -O2 many-left-out.c
# No fixture holds a path of the machine that made it, and none but
# c-O0-g3-dw5 (-g3: the predefined macros) and enums-dw5 (<cstdint>) an
# absolute path at all (those two name the system's include directories).
fail=0
for f in ./*.o ./*.txt; do
  if grep -q -F -e "$PWD" -e "$(dirname "$PWD")" "$f"; then
    echo "path of this machine in $f" >&2; fail=1
  fi
  case $f in ./c-O0-g3-dw5.* | ./enums-dw5.*) continue ;; esac
  if strings -a "$f" | grep -q -E '(^|[ :=])/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]'; then
    echo "absolute path in $f" >&2; fail=1
  fi
done
exit $fail
