#!/usr/bin/env bash
# Installs the Debian packages that building and testing tarvok need.
set -euo pipefail
# groff-base checks the manual pages; dpkg-dev (dpkg-shlibdeps) and gzip
# serve the Debian package. clang and libclang-rt-dev (the libFuzzer and
# sanitizer runtimes) build the fuzz targets; util-linux gives fuzz/run.sh
# its flock.  The 32-bit static libraries are the sweep's real inputs.
# universal-ctags lists the variables for scripts/check-state.sh; zlib1g-dev
# inflates compressed debug sections.
packages=(cmake ninja-build g++ libgtest-dev binutils gcc-multilib g++-multilib nasm groff-base dpkg-dev gzip
          clang libclang-rt-dev util-linux libc6-dev-i386 lib32stdc++-12-dev lib32gcc-12-dev
          universal-ctags zlib1g-dev)
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y "${packages[@]}"
