#!/bin/bash
# Fails on an include that goes up or sideways between the layers of src/:
#   support -> omf, dwarf (the DWARF reader) -> debug (stabs and HLL) ->
#   elf, aout (the front ends) -> driver
# A file may include its own directory and any layer below its own.
# Usage: check-layers.sh [ROOT]   (default: this checkout)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

rank() {
  case "$1" in
    support) echo 0 ;;
    omf | dwarf) echo 1 ;;
    debug) echo 2 ;;
    elf | aout) echo 3 ;;
    driver) echo 4 ;;
    *) echo -1 ;;
  esac
}

bad=0
while IFS= read -r file; do
  dir=${file#src/}
  dir=${dir%%/*}
  own=$(rank "$dir")
  if [ "$own" -lt 0 ]; then
    echo "$file: directory $dir has no layer" >&2
    bad=1
    continue
  fi
  while IFS=: read -r line text; do
    target=$(sed 's/^[^"]*"\([^"]*\)".*/\1/' <<<"$text")
    to=${target%%/*}
    [ "$to" = "$dir" ] && continue
    r=$(rank "$to")
    if [ "$r" -lt 0 ]; then
      echo "$file:$line: includes $target, which is in no layer" >&2
      bad=1
    elif [ "$r" -ge "$own" ]; then
      echo "$file:$line: includes $target ($to is not below $dir)" >&2
      bad=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find src -name '*.h' -o -name '*.cpp' | sort)

if [ "$bad" -ne 0 ]; then
  echo "check-layers: includes against the layering (see above)" >&2
  exit 1
fi
echo "check-layers: every include goes down a layer or stays in its directory"
