#!/usr/bin/env bash
# Checks the layering, then builds tarvok twice, as a Release build and with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs the whole test
# suite on both.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# The structure first: includes only go down the layers, and no mutable
# state lives at namespace scope.
bash scripts/check-layers.sh
bash scripts/check-state.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"
# Every member of the system's 32-bit static libraries converts or is
# refused for its relocations.
bash scripts/sweep-libs.sh build/release
# The Debian package of the release build, and what it holds.
bash scripts/package.sh build/release

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOK_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  bash scripts/sweep-libs.sh build/sanitize
