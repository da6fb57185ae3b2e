#!/usr/bin/env bash
# Fuzzes one target for a given time: run.sh TARGET SECONDS [libFuzzer options...]
# TARGET is one of elf, aout, convert, stabs, argv. The corpus grows in
# BUILD/corpus/TARGET (kept between runs), findings land in
# BUILD/artifacts/TARGET/. With JOBS=N, N worker processes share the corpus
# (libFuzzer's fork mode).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: run.sh TARGET SECONDS [libFuzzer options...]}"
seconds="${2:?usage: run.sh TARGET SECONDS [libFuzzer options...]}"
shift 2
# Several runs may start at once: one builds, the others wait for it.
mkdir -p "${TARVOK_FUZZ_BUILD:-$root/build/fuzz}"
build="$(flock "${TARVOK_FUZZ_BUILD:-$root/build/fuzz}/.build-lock" bash "$root/fuzz/build.sh")"
[ -x "$build/fuzz/fuzz_$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
corpus="$build/corpus/$target"
mkdir -p "$corpus" "$build/artifacts/$target"
jobs="${JOBS:-1}"
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-fork="$jobs")
# The stabs tokens help every target that reads stab strings.
dict=()
[ "$target" != argv ] && dict=(-dict="$root/fuzz/stabs.dict")
kept=()
[ -d "$root/fuzz/corpus/$target" ] && kept=("$root/fuzz/corpus/$target")
exec "$build/fuzz/fuzz_$target" "${parallel[@]}" "${dict[@]}" -max_total_time="$seconds" -max_len=65536 \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
  "$@" "$corpus" "$build/seeds/$target" "${kept[@]}"
