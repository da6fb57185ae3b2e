#!/bin/bash
# Rebuilds the GNU ar fixtures in this directory from the sources in src/,
# links the program natively and records its results.
#
#   bash make-fixtures.sh
#
# Needs gcc (with gcc-multilib for -m32), GNU binutils (ld, ar, strings) and
# a kernel that runs i386 executables. The program is linked with crt0.o and
# io.o of ../elf (made by ../elf/make-fixtures.sh). Everything is written
# relative to this directory; the native executable is made in a temporary
# directory and removed afterwards. The archives are written with `D`, so
# their headers carry no dates, owners or modes and two runs give identical
# files.
set -euo pipefail
cd "$(dirname "$0")"

CC=${CC:-gcc}
MAP="-fdebug-prefix-map=$PWD=."
PROG="-m32 -O2 -fno-pie -ffreestanding -fno-stack-protector -fno-builtin -fno-asynchronous-unwind-tables -fcommon $MAP"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

generated=()

cc() {   # cc OUT.o SRC
    mkdir -p "$(dirname "$1")"
    $CC $PROG -c "$2" -o "$1"
    generated+=("$1")
}

# libnames.a: member names of 7, 15, 16 and more characters; GNU ar puts
# those of 16 and more into the "//" table and writes the "/" symbol table.
members=(short exactly15char exactly16chars a_rather_long_member_name later_member_long_name
         unused_member_with_long_name)
objs=()
for m in "${members[@]}"; do
    cc "libnames/$m.o" "src/$m.c"
    objs+=("libnames/$m.o")
done
rm -f libnames.a
ar rcsD libnames.a "${objs[@]}"
generated+=(libnames.a)

cc arlong-main.o src/arlong-main.c
printf '%s\n' ../elf/crt0.o ../elf/io.o arlong-main.o > arlong.objs
printf '%s\n' libnames.a > arlong.libs
ld -m elf_i386 -e _start -o "$tmp/arlong" ../elf/crt0.o ../elf/io.o arlong-main.o libnames.a
set +e
"$tmp/arlong" > arlong.stdout
status=$?
set -e
printf '%d\n' "$status" > arlong.status
generated+=(arlong.objs arlong.libs arlong.stdout arlong.status)
echo "arlong: status $status"

# dup.a: two members named dup.o (from different directories), one named
# dup-2.o between them and one named DUP.o, appended with `q`.
cc dup/one/dup.o src/one/dup.c
cc dup/two/dup.o src/two/dup.c
cc dup/dup-2.o src/dup-2.c
cc dup/DUP.o src/DUP.c
rm -f dup.a
ar qD dup.a dup/one/dup.o dup/dup-2.o dup/two/dup.o dup/DUP.o
generated+=(dup.a)

# esc.a: member names that carry a relative path (`P`), one short enough
# for the header ("../escape/up.o/"), one in the "//" table.
cc escape/member_named_with_a_path.o src/escape/member_named_with_a_path.c
cc escape/up.o src/escape/up.c
rm -f esc.a
(cd libnames && ar rcsDP ../esc.a ../escape/member_named_with_a_path.o ../escape/up.o)
generated+=(esc.a)

# thin.a: a thin archive, which holds only the names of its members' files.
rm -f thin.a
ar rcsDT thin.a libnames/short.o libnames/exactly16chars.o
generated+=(thin.a)

# ------------------------------------------------------------- checks
fail=0
for f in "${generated[@]}"; do
    case $f in
    *.o|*.a)
        if strings -a "$f" | grep -F -e "$PWD" -e "$(dirname "$PWD")" >/dev/null ||
           strings -a "$f" | grep -E '(^|[ :=])/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]' >/dev/null; then
            echo "absolute path in $f" >&2
            fail=1
        fi ;;
    esac
done
[ "$(head -c 8 thin.a)" = '!<thin>' ] || { echo "thin.a is not a thin archive" >&2; fail=1; }
grep -a -q '^exactly16chars.o/$' libnames.a || { echo "libnames.a has no // table" >&2; fail=1; }
exit $fail
