#!/usr/bin/env bash
# CI's short fuzz run: builds the targets and runs each a fixed number of
# inputs (mutations of the seed corpus, with a fixed random seed), so that a
# crash, leak, sanitizer report or time-out on inputs near the fixtures
# fails the build. Usage: smoke.sh [RUNS]   (default 20000 per target)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-20000}"
build="$(bash "$root/fuzz/build.sh")"
targets=(elf aout convert stabs argv dwarf cfi)
status=0
for t in "${targets[@]}"; do
  work="$(mktemp -d)"
  mkdir -p "$build/artifacts/$t"
  log="$build/smoke-$t.log"
  start=$SECONDS
  dict=()
  [ "$t" != argv ] && dict=(-dict="$root/fuzz/stabs.dict")
  # The corpus kept in the tree (what earlier campaigns found) is read
  # first, so that every input of it runs again.
  kept=()
  [ -d "$root/fuzz/corpus/$t" ] && kept=("$root/fuzz/corpus/$t")
  if "$build/fuzz/fuzz_$t" "${dict[@]}" -runs="$runs" -seed=1 -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$build/artifacts/$t/" "$work" "$build/seeds/$t" "${kept[@]}" > "$log" 2>&1; then
    echo "fuzz smoke $t: $runs runs in $((SECONDS - start)) s, ok"
  else
    echo "fuzz smoke $t: FAILED (log $log)"
    tail -n 60 "$log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
