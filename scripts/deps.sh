#!/usr/bin/env bash
# Installs the Debian packages that building and testing tarvok need.
set -euo pipefail
# groff-base checks the manual pages; dpkg-dev (dpkg-shlibdeps) and gzip
# serve the Debian package.
packages=(cmake ninja-build g++ libgtest-dev binutils gcc-multilib g++-multilib nasm groff-base dpkg-dev gzip)
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y "${packages[@]}"
