#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own, or of
# a sibling layer.  The layers, lowest first:
#   support -> omf -> debug -> elf | aout (siblings) -> driver
set -euo pipefail
cd "$(dirname "$0")/../src"
rank() {
    case $1 in
    support) echo 0 ;; omf) echo 1 ;; debug) echo 2 ;; elf|aout) echo 3 ;; driver) echo 4 ;;
    *) echo -1 ;;
    esac
}
bad=0
for f in */*.h */*.cpp; do
    from=${f%%/*}
    rf=$(rank "$from")
    while IFS= read -r inc; do
        to=${inc%%/*}
        rt=$(rank "$to")
        [ "$rt" -lt 0 ] && continue
        if [ "$rt" -gt "$rf" ] || { [ "$rt" -eq "$rf" ] && [ "$to" != "$from" ]; }; then
            echo "$f includes $inc: $to is not below $from"
            bad=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done
exit $bad
