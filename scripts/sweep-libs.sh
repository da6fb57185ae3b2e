#!/usr/bin/env bash
# Converts every member of Debian's 32-bit static C, C++ and GCC support
# libraries, one by one.  Each member must convert, or be refused because
# it holds relocations that OMF cannot express (position-independent code,
# thread-local storage); every converted module must pass tarvok-dump's
# checks.  Any other error, or a signal, fails the sweep.
#
#   bash scripts/sweep-libs.sh BUILD-DIR [LIBRARY.a ...]
set -euo pipefail
tarvok=$(realpath "$1/tarvok")
dump=$(realpath "$1/tarvok-dump")
shift
libs=("$@")
if [ ${#libs[@]} -eq 0 ]; then
    libs=(/usr/lib32/libc.a
          "$(gcc -m32 -print-file-name=libstdc++.a)"
          "$(gcc -m32 -print-libgcc-file-name)")
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One member: prints "ok", "refused" or "FAIL <why>".
cat > "$tmp/one.sh" <<'ONE'
#!/usr/bin/env bash
tarvok=$1 dump=$2 obj=$3
err=$("$tarvok" -q -o "$obj.obj" "$obj" 2>&1 >/dev/null)
status=$?
if [ $status -eq 0 ]; then
    if check=$("$dump" "$obj.obj" 2>&1 >/dev/null); then
        echo "ok"
    else
        echo "FAIL $obj: converted, but tarvok-dump finds: $check"
    fi
elif [ $status -eq 2 ] && printf '%s\n' "$err" | grep -Eq '^tarvok: .*: relocation R_386_[A-Z0-9_]+ at offset 0x[0-9a-f]+ of section .* cannot be converted'; then
    echo "refused"
else
    echo "FAIL $obj: status $status: $err"
fi
rm -f "$obj.obj"
ONE
chmod +x "$tmp/one.sh"

fail=0
for lib in "${libs[@]}"; do
    [ -f "$lib" ] || { echo "missing library: $lib" >&2; exit 1; }
    name=$(basename "$lib" .a)
    dir="$tmp/$name"
    mkdir -p "$dir"
    (cd "$dir" && ar x "$lib")
    # ar x keeps one of several members of the same name.
    if [ "$(ar t "$lib" | wc -l)" -ne "$(ar t "$lib" | sort -u | wc -l)" ]; then
        echo "$name.a: members of the same name; the sweep sees only one of each" >&2
    fi
    results="$tmp/$name.results"
    find "$dir" -name '*.o' -print0 | sort -z |
        xargs -0 -P "$(nproc)" -n 1 "$tmp/one.sh" "$tarvok" "$dump" > "$results"
    ok=$(grep -c '^ok' "$results" || true)
    refused=$(grep -c '^refused' "$results" || true)
    failed=$(grep -c '^FAIL' "$results" || true)
    echo "$name.a: $(wc -l < "$results") members: $ok converted, $refused refused for their relocations, $failed failed"
    if [ "$failed" -ne 0 ]; then
        grep '^FAIL' "$results" | head -20
        fail=1
    fi
done
exit $fail
