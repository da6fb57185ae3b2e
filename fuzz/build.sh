#!/usr/bin/env bash
# Configures and builds the fuzz targets with clang in their own build
# directory (default build/fuzz, or $TARVOK_FUZZ_BUILD) and makes the seed
# corpora in it; prints the build directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TARVOK_FUZZ_BUILD:-$root/build/fuzz}"
jobs=$(nproc 2>/dev/null || echo 2)
{
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVOK_FUZZ=ON -DTARVOK_TESTS=OFF
  cmake --build "$build" --target fuzz_targets -j "$jobs"
  bash "$root/fuzz/make_seeds.sh" "$build/seeds"
} >&2
echo "$build"
