#!/usr/bin/env bash
# Builds the Debian package from a configured and built build directory
# (default build/release) with CPack, and checks what it holds: both
# programs, both manual pages and the control fields.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

rm -f "$build"/tarvok_*.deb
(cd "$build" && cpack -G DEB)
shopt -s nullglob
debs=("$build"/tarvok_*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
  echo "package.sh: expected one tarvok_*.deb in $build, found ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}

contents=$(dpkg-deb -c "$deb")
fail=0
for path in ./usr/bin/tarvok ./usr/bin/tarvok-dump \
            ./usr/share/man/man1/tarvok.1 ./usr/share/man/man1/tarvok-dump.1; do
  if ! grep -Eq " ${path//./\\.}(\\.gz)?\$" <<<"$contents"; then
    echo "package.sh: $deb lacks $path" >&2
    fail=1
  fi
done
# A program linked against the C library must make the package depend on
# it; static programs need no package.
fields=(Package:tarvok Section:devel Maintainer: Description:)
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
dpkg-deb -x "$deb" "$bin"
if readelf -d "$bin/usr/bin/tarvok" "$bin/usr/bin/tarvok-dump" | grep -q 'NEEDED.*libc\.so'; then
  fields+=(Depends:libc6)
elif [ -n "$(dpkg-deb -f "$deb" Depends)" ]; then
  echo "package.sh: $deb: static programs, yet Depends is '$(dpkg-deb -f "$deb" Depends)'" >&2
  fail=1
fi
for field in "${fields[@]}"; do
  name=${field%%:*}
  want=${field#*:}
  value=$(dpkg-deb -f "$deb" "$name")
  if [ -z "$value" ] || [[ "$value" != *"$want"* ]]; then
    echo "package.sh: $deb: field $name is '$value'" >&2
    fail=1
  fi
done
[ "$fail" -eq 0 ] || exit 1
echo "package.sh: $deb holds:"
echo "$contents"
