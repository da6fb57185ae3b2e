#!/bin/bash
# Fails on a mutable variable at namespace scope in src/: the state of a
# run lives in the Driver, that of a module in its converter, and only
# constants may be shared.  Universal Ctags lists the variables.
# Usage: check-state.sh [ROOT]   (default: this checkout)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
command -v ctags >/dev/null || { echo "check-state: ctags (Universal Ctags) is not installed" >&2; exit 1; }
ctags --version | grep -q 'Universal Ctags' || { echo "check-state: ctags is not Universal Ctags" >&2; exit 1; }

# A constant: constexpr, or const at the top level of the declaration (a
# "const char *" alone is a pointer that can change).
bad=$(ctags -x --c++-kinds=v -R src | awk '{
  line = $0
  sub(/^[^ ]+ +[^ ]+ +[0-9]+ +[^ ]+ +/, "", line)
  if (line ~ /(^|[^A-Za-z_])constexpr[^A-Za-z_]/) next
  if (line ~ /\*[ ]*const[ ]/) next
  if (line ~ /^(static +|inline +)*const / && line !~ /^(static +|inline +)*const [^=]*\*/) next
  print
}')
if [ -n "$bad" ]; then
  echo "check-state: mutable variables at namespace scope:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "check-state: no mutable variable at namespace scope"
