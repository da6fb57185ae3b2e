#!/usr/bin/env bash
# Converts the same inputs with two builds of tarvok and reports every
# difference in output bytes, standard error or exit status: the check that
# a change meant to be invisible (a faster path, a leaner table) is.
#
#   bash scripts/compare-outputs.sh OLD-TARVOK NEW-TARVOK [INPUT ...]
#
# Without inputs: every object and archive under tests/data, each plain,
# with -s and with -l (archives as a library and with -x).  Give more, such
# as the bench objects or the members of a system library, as arguments.
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
root="$(cd "$(dirname "$0")/.." && pwd)"
inputs=("$@")
if [ ${#inputs[@]} -eq 0 ]; then
    mapfile -t inputs < <(find "$root/tests/data" -type f \( -name '*.o' -o -name '*.a' \) | sort)
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

runs=0
diffs=0
one() {  # options... -- input
    local opts=() in
    while [ "$1" != -- ]; do opts+=("$1"); shift; done
    in=$2
    # Both run in the same directory: stabs record the current one.
    for side in old new; do
        local bin=$old
        [ $side = new ] && bin=$new
        rm -rf "$tmp/$side" "$tmp/run"
        mkdir "$tmp/run"
        local status=0
        (cd "$tmp/run" && SOURCE_DATE_EPOCH=1700000000 "$bin" "${opts[@]}" "$in" > stdout 2> stderr) || status=$?
        echo "$status" > "$tmp/run/status"
        mv "$tmp/run" "$tmp/$side"
    done
    runs=$((runs + 1))
    if ! diff -r "$tmp/old" "$tmp/new" > "$tmp/diff" 2>&1; then
        diffs=$((diffs + 1))
        echo "DIFFERENT: ${opts[*]} $in"
        head -n 5 "$tmp/diff"
    fi
}

for in in "${inputs[@]}"; do
    in=$(realpath "$in")
    case "$in" in
        *.a)
            one -o out.lib -- "$in"
            one -s -o out.lib -- "$in"
            one -x -- "$in"
            ;;
        *)
            one -o out.obj -- "$in"
            one -s -o out.obj -- "$in"
            one -l -o out.obj -- "$in"
            ;;
    esac
done
echo "compare-outputs: $runs conversions, $diffs with differences"
[ "$diffs" -eq 0 ]
