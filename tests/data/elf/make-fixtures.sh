#!/bin/bash
# Rebuilds the i386 ELF fixtures in this directory from the sources in src/,
# links the freestanding programs natively and records their results.
#
#   bash make-fixtures.sh
#
# Needs gcc, g++ (with gcc-multilib / g++-multilib for -m32), GNU binutils
# (ld, ar, readelf, strings) and a kernel that runs i386 executables.
# Everything is written relative to this directory; the native executables
# are made in a temporary directory and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")"

CC=${CC:-gcc}
CXX=${CXX:-g++}
MAP="-fdebug-prefix-map=$PWD=."

# Freestanding programs for end-to-end tests.
PROG="-m32 -O2 -fno-pie -ffreestanding -fno-stack-protector -fno-builtin -fno-asynchronous-unwind-tables -fcommon $MAP"
PROGXX="$PROG -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdlib"
# Objects for record-by-record checks.
OBJ="-m32 -c -fno-pie -fno-asynchronous-unwind-tables -fcommon -w $MAP"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

generated=()

cc_prog() {   # cc_prog OUT.o SRC [extra flags...]
    local out=$1 src=$2
    shift 2
    $CC $PROG "$@" -c "$src" -o "$out"
    generated+=("$out")
}

cxx_prog() {  # cxx_prog OUT.o SRC [extra flags...]
    local out=$1 src=$2
    shift 2
    $CXX $PROGXX "$@" -c "$src" -o "$out"
    generated+=("$out")
}

# program NAME [-T SCRIPT] OBJ... [-l LIB...]: link natively (with SCRIPT
# added to ld's default script), run, record the results.
program() {
    local name=$1
    shift
    local objs=() libs=() in_libs=0 status script=()
    if [ "$1" = -T ]; then
        script=(-T "$2")
        shift 2
    fi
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
    ld -m elf_i386 -e _start "${script[@]}" -o "$tmp/$name" "${objs[@]}" "${libs[@]}"
    set +e
    "$tmp/$name" > "$name.stdout"
    status=$?
    set -e
    printf '%d\n' "$status" > "$name.status"
    generated+=("$name.stdout" "$name.status")
    echo "$name: status $status"
}

# ---------------------------------------------------------------- programs
$CC -m32 -c src/crt0.S -o crt0.o
generated+=(crt0.o)
cc_prog io.o src/io.c

cc_prog calls-main.o src/calls-main.c
cc_prog calls-text.o src/calls-text.c
program calls crt0.o io.o calls-main.o calls-text.o

cc_prog tables-main.o src/tables-main.c
cc_prog tables-ops.o src/tables-ops.c
program tables crt0.o io.o tables-main.o tables-ops.o

cc_prog weak-main.o src/weak-main.c
cc_prog weak-weak.o src/weak-weak.c
cc_prog weak-strong.o src/weak-strong.c
program weak1 crt0.o io.o weak-main.o weak-weak.o weak-strong.o
program weak2 crt0.o io.o weak-main.o weak-strong.o weak-weak.o

# -fno-toplevel-reorder keeps the variables after the big array.
cc_prog big-main.o src/big-main.c
cc_prog big-data.o src/big-data.c -fno-toplevel-reorder
program bigdata crt0.o io.o big-main.o big-data.o

cc_prog fs-main.o src/fs-main.c -ffunction-sections -fdata-sections
cc_prog fs-lib.o src/fs-lib.c -ffunction-sections -fdata-sections
program fsections crt0.o io.o fs-main.o fs-lib.o

cxx_prog cxx-main.o src/cxx-main.cc
cxx_prog cxx-shapes.o src/cxx-shapes.cc
program cxx crt0.o io.o cxx-main.o cxx-shapes.o

# The same programs with today's -g (DWARF), at -O2 and at -O0.
cc_prog calls-main-dw.o src/calls-main.c -g
cc_prog calls-text-dw.o src/calls-text.c -g
program calls-dwarf crt0.o io.o calls-main-dw.o calls-text-dw.o
cxx_prog cxx-main-dw.o src/cxx-main.cc -g -O0
cxx_prog cxx-shapes-dw.o src/cxx-shapes.cc -g -gdwarf-4 -O0
program cxx-dwarf crt0.o io.o cxx-main-dw.o cxx-shapes-dw.o
# DWARF shapes the HLL converter meets (../dwarf/names.c, nested.cpp and
# frames.c made into programs): common globals and typedefs, with scan
# split into scan and scan.cold at -O2; lambdas, a lambda in a lambda and
# a local class at -O0; at -O0 a realigned main, an over-aligned local and
# a large struct returned by value.
cc_prog names-dw.o src/names.c -g
program names-dwarf crt0.o io.o names-dw.o
cxx_prog nested-dw.o src/nested.cc -g -O0
program nested-dwarf crt0.o io.o nested-dw.o
cc_prog frames-dw.o src/frames.c -g -O0
program frames-dwarf crt0.o io.o frames-dw.o

# What today's toolchain writes: PLT calls and 16- and 8-bit fields,
# constructor lists, COMDAT definitions bound GNU_UNIQUE, long names.
cc_prog relocs-main.o src/relocs-main.c
cc_prog relocs-asm.o src/relocs-asm.S
cc_prog relocs-near.o src/relocs-near.S
program relocs crt0.o io.o relocs-main.o relocs-asm.o relocs-near.o

# Constructor lists bracketed by crt0-ctors.o's marker sections (the
# native link places them as an OS/2 linker's class order does), also
# around the lists of archive members linked after the objects.
cc_prog crt0-ctors.o src/crt0-ctors.S
cc_prog ctors-main.o src/ctors-main.c
cxx_prog ctors-cxx.o src/ctors-cxx.cc
program ctors -T src/ctors-native.ld crt0-ctors.o io.o ctors-main.o ctors-cxx.o

mkdir -p libctors
members=(libctors/table.o libctors/object.o libctors/unused.o)
cc_prog libctors/table.o src/libctors/table.c
cxx_prog libctors/object.o src/libctors/object.cc
cc_prog libctors/unused.o src/libctors/unused.c
rm -f libctors.a
ar rcsD libctors.a "${members[@]}"
generated+=(libctors.a)
cc_prog ctorlib-main.o src/ctorlib-main.c
program ctorlib -T src/ctors-native.ld crt0-ctors.o io.o ctorlib-main.o -l libctors.a

cxx_prog comdat-main.o src/comdat-main.cc -std=c++17
cxx_prog comdat-a.o src/comdat-a.cc -std=c++17
cxx_prog comdat-b.o src/comdat-b.cc -std=c++17
program comdat crt0.o io.o comdat-main.o comdat-a.o comdat-b.o

cc_prog longname-main.o src/longname-main.c
cc_prog longname-lib.o src/longname-lib.c -ffunction-sections -fdata-sections
program longname crt0.o io.o longname-main.o longname-lib.o

mkdir -p libutil
members=(libutil/mathutil.o libutil/string_utilities.o libutil/checksum_adler32.o libutil/neverused.o)
for m in "${members[@]}"; do
    b=$(basename "$m" .o)
    cc_prog "$m" "src/libutil/$b.c"
done
rm -f libutil.a
ar rcsD libutil.a "${members[@]}"
generated+=(libutil.a)
cc_prog uselib-main.o src/uselib-main.c
program uselib crt0.o io.o uselib-main.o -l libutil.a

# ------------------------------------------------------ non-program objects
$CC $OBJ src/commonweak.c -o commonweak.o
$CXX $OBJ src/cxx.cc -o cxx.o
$CXX $OBJ src/cxx-inlinevar.cc -o cxx-inlinevar.o
$CC $OBJ -O2 -ffunction-sections -fdata-sections src/sections.c -o sections.o
$CC $OBJ -gstabs+ src/hello.c -o hello-stabsplus.o
$CC $OBJ -gstabs src/hello.c -o hello-stabs.o
$CXX $OBJ -gstabs+ src/cxx.cc -o cxx-stabsplus.o
generated+=(commonweak.o cxx.o cxx-inlinevar.o sections.o hello-stabsplus.o hello-stabs.o cxx-stabsplus.o)

# Objects that must be refused (in refused/): Debian's default
# position-independent code, thread-local storage, and what -flto writes
# (gcc's intermediate code alone, clang's LLVM bitcode).  And one without
# symbol table, which converts.
mkdir -p refused
$CC -m32 -c -O2 -w $MAP src/pie.c -o refused/pie.o
$CC $OBJ -O2 src/tls.c -o refused/tls.o
# (-frandom-seed: gcc names the intermediate-code sections with a random
# number otherwise.)
$CC $OBJ -O2 -flto -frandom-seed=lto src/hello.c -o refused/lto.o
# (gcc records the build directory in one of its sections; it goes.)
objcopy --wildcard --remove-section '.gnu.lto_origin.*' refused/lto.o
clang --target=i386-linux-gnu -c -O2 -flto src/hello.c -o refused/bitcode.o
as --32 src/nosym.s -o nosym.o
strip nosym.o
generated+=(refused/pie.o refused/tls.o refused/lto.o refused/bitcode.o nosym.o)

# ------------------------------------------------------- README sample
$CC -m32 -c -fno-pie -fno-asynchronous-unwind-tables -O2 $MAP \
    ../../../examples/hello.c -o ../../../examples/hello.o
generated+=(../../../examples/hello.o)

# ------------------------------------------------------------- checks
fail=0
for f in "${generated[@]}"; do
    case $f in
    refused/bitcode.o) ;;  # LLVM bitcode, no ELF by design
    *.o)
        if ! readelf -h "$f" | grep -q 'ELF32' ||
           ! readelf -h "$f" | grep -q 'REL (Relocatable file)' ||
           ! readelf -h "$f" | grep -q 'Intel 80386'; then
            echo "not an i386 ELF relocatable object: $f" >&2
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
