#!/usr/bin/env bash
# Installs the Debian packages that building and testing tarvok need.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev binutils gcc-multilib g++-multilib nasm)
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y "${packages[@]}"
