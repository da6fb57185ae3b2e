#!/bin/bash
# Rebuilds the a.out fixtures in this directory: freestanding programs with
# their native results, an a.out archive and objects for record checks.
#
#   bash make-fixtures.sh AOUT_BIN [AOUT_TOOLS]
#
# AOUT_BIN is the bin directory of the a.out-capable GNU binutils
# (i386-pc-msdos-as, -ar, -ld) that build.sh in AOUT_TOOLS builds; AOUT_TOOLS
# is the directory holding build.sh and gcc-asm-to-aout.sh, by default
# shared/tools/aout-binutils next to the repository.  Needs gcc with -m32
# support and a kernel that runs i386 executables.
#
# The C sources of the programs are those of the ELF fixtures (../elf/src);
# src/ holds what a.out needs of its own (start-up code).  gcc writes
# assembly with leading underscores, gcc-asm-to-aout.sh adapts it for the
# a.out assembler.  Everything is written relative to this directory.
set -euo pipefail
cd "$(dirname "$0")"

[ $# -ge 1 ] || { echo "usage: $0 AOUT_BIN [AOUT_TOOLS]" >&2; exit 2; }
BIN=$1
TOOLS=${2:-../../../../shared/tools/aout-binutils}
AS="$BIN/i386-pc-msdos-as --32"
AR="$BIN/i386-pc-msdos-ar"
LD="$BIN/i386-pc-msdos-ld"
NM="$BIN/i386-pc-msdos-nm"
TOASM="$TOOLS/gcc-asm-to-aout.sh"
[ -f "$TOASM" ] || { echo "$TOASM not found" >&2; exit 2; }

CC=${CC:-gcc}
CXX=${CXX:-g++}
ELF=../elf/src
MAP="-fdebug-prefix-map=$PWD=."
BASE="-m32 -S -fno-pie -fno-asynchronous-unwind-tables -fcommon -fleading-underscore -w $MAP"
PROG="$BASE -O2 -ffreestanding -fno-stack-protector -fno-builtin"
PROGXX="$PROG -fno-exceptions -fno-rtti -fno-threadsafe-statics"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

generated=()

# to_aout OUT.o COMPILER FLAGS... SRC: compile to assembly, adapt, assemble.
to_aout() {
    local out=$1 cc=$2
    shift 2
    local s="$tmp/$(basename "$out" .o).s"
    $cc "$@" -o "$s"
    sh "$TOASM" "$s" > "$s.aout"
    $AS -o "$out" "$s.aout"
    # Compiler-internal labels must all be defined (none left as externals).
    if $NM -u "$out" | grep -E ' L[A-Za-z]*[0-9]+$' >/dev/null; then
        echo "undefined local label in $out" >&2
        exit 1
    fi
    generated+=("$out")
}

cc_prog() { local out=$1 src=$2; shift 2; to_aout "$out" "$CC" $PROG "$@" "$src"; }
cxx_prog() { local out=$1 src=$2; shift 2; to_aout "$out" "$CXX" $PROGXX "$@" "$src"; }

# program NAME OBJ... [-l LIB...]: link natively, run, record the results.
program() {
    local name=$1
    shift
    local objs=() libs=() in_libs=0 status
    for a in "$@"; do
        if [ "$a" = -l ]; then in_libs=1
        elif [ $in_libs = 1 ]; then libs+=("$a")
        else objs+=("$a")
        fi
    done
    printf '%s\n' "${objs[@]}" > "$name.objs"
    generated+=("$name.objs")
    if [ ${#libs[@]} -gt 0 ]; then
        printf '%s\n' "${libs[@]}" > "$name.libs"
        generated+=("$name.libs")
    fi
    $LD -m elf_i386 -e _start -o "$tmp/$name" "${objs[@]}" "${libs[@]}"
    set +e
    "$tmp/$name" > "$name.stdout"
    status=$?
    set -e
    printf '%d\n' "$status" > "$name.status"
    generated+=("$name.stdout" "$name.status")
    echo "$name: status $status"
}

# ---------------------------------------------------------------- programs
$AS -o crt0.o src/crt0.S
generated+=(crt0.o)
cc_prog io.o $ELF/io.c

cc_prog calls-main.o $ELF/calls-main.c
cc_prog calls-text.o $ELF/calls-text.c
program calls crt0.o io.o calls-main.o calls-text.o

# The same program with stabs in every C module.
cc_prog io-g.o $ELF/io.c -gstabs+
cc_prog calls-main-g.o $ELF/calls-main.c -gstabs+
cc_prog calls-text-g.o $ELF/calls-text.c -gstabs+
program callsg crt0.o io-g.o calls-main-g.o calls-text-g.o

cc_prog tables-main.o $ELF/tables-main.c
cc_prog tables-ops.o $ELF/tables-ops.c
program tables crt0.o io.o tables-main.o tables-ops.o

cc_prog weak-main.o $ELF/weak-main.c
cc_prog weak-weak.o $ELF/weak-weak.c
cc_prog weak-strong.o $ELF/weak-strong.c
program weak1 crt0.o io.o weak-main.o weak-weak.o weak-strong.o
program weak2 crt0.o io.o weak-main.o weak-strong.o weak-weak.o

cc_prog big-main.o $ELF/big-main.c
cc_prog big-data.o $ELF/big-data.c -fno-toplevel-reorder
program bigdata crt0.o io.o big-main.o big-data.o

cc_prog fs-main.o $ELF/fs-main.c -ffunction-sections -fdata-sections
cc_prog fs-lib.o $ELF/fs-lib.c -ffunction-sections -fdata-sections
program fsections crt0.o io.o fs-main.o fs-lib.o

cxx_prog cxx-main.o $ELF/cxx-main.cc
cxx_prog cxx-shapes.o $ELF/cxx-shapes.cc
program cxx crt0.o io.o cxx-main.o cxx-shapes.o

# 8-bit and 16-bit fields (r_length 0 and 1), and self-relative fields
# from text to data.
cc_prog relocs-main.o src/relocs-main.c -I$ELF
$AS -o relocs-asm.o src/relocs-asm.S
$AS -o relocs-near.o src/relocs-near.S
generated+=(relocs-asm.o relocs-near.o)
program relocs crt0.o io.o relocs-main.o relocs-asm.o relocs-near.o

# An archive with "__.SYMDEF" and, for the member names above 15
# characters, "ARFILENAMES/".
mkdir -p libutil
members=(libutil/mathutil.o libutil/string_utilities.o libutil/checksum_adler32.o libutil/neverused.o)
for m in "${members[@]}"; do
    cc_prog "$m" "$ELF/libutil/$(basename "$m" .o).c"
done
rm -f libutil.a
(cd libutil && $AR rcsD ../libutil.a "${members[@]#libutil/}")
generated+=(libutil.a)
cc_prog uselib-main.o $ELF/uselib-main.c
program uselib crt0.o io.o uselib-main.o -l libutil.a

# An import library as an assembler writes one: import-definition modules
# (by ordinal, by name, by the same name), an import-table module and an
# ordinary module with an import and an export definition of its own.
mkdir -p imports
members=(doswrite.o greet.o farewell.o dosbeep.o say.o)
for m in "${members[@]}"; do
    $AS -o "imports/$m" "src/imports/$(basename "$m" .o).s"
    generated+=("imports/$m")
done
rm -f libimp.a
(cd imports && $AR rcsD ../libimp.a "${members[@]}")
generated+=(libimp.a)

# ------------------------------------------------------ non-program objects
to_aout commonweak.o "$CC" $BASE $ELF/commonweak.c
to_aout hello-stabs.o "$CC" $BASE -gstabs $ELF/hello.c
to_aout hello-stabsplus.o "$CC" $BASE -gstabs+ $ELF/hello.c
to_aout hello.o "$CC" $BASE $ELF/hello.c

# ------------------------------------------------------------- checks
fail=0
for f in "${generated[@]}"; do
    case $f in
    *.o)
        if [ "$(od -A n -t x2 -N 2 "$f" | tr -d ' ')" != 0107 ]; then
            echo "not an a.out relocatable object (magic 0x0107): $f" >&2
            fail=1
        fi ;;
    esac
    case $f in
    *.o|*.a)
        if strings -a "$f" | grep -F -e "$PWD" -e "$(dirname "$PWD")" >/dev/null ||
           strings -a "$f" | grep -E '(^|[ :=])/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]' >/dev/null; then
            echo "absolute path in $f" >&2
            fail=1
        fi ;;
    esac
done
exit $fail
