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
# "const char *" alone is a pointer that can change).  A declaration of
# several names may run over several lines, so each variable is judged by
# its whole statement, from the line after the last ";", "{" or "}".
bad=""
while read -r file lines; do
  bad+=$(awk -v want="$lines" '
    BEGIN { n = split(want, w, ","); for (i = 1; i <= n; i++) need[w[i]] = 1 }
    {
      text[NR] = $0
      if (NR in need) {
        stmt = ""
        for (k = start; k <= NR; k++) stmt = stmt " " text[k]
        if (stmt !~ /(^|[^A-Za-z_])constexpr[^A-Za-z_]/ && stmt !~ /\*[ ]*const[ ]/ &&
            !(stmt ~ /^ *(static +|inline +)*const / && stmt !~ /^ *(static +|inline +)*const [^=]*\*/))
          printf "%s:%d: %s\n", FILENAME, NR, $0
      }
      if ($0 ~ /[;{}][ ]*(\/\/.*)?$/ || $0 ~ /^[ ]*(#|\/\/|$)/) start = NR + 1
    }' "$file")$'\n'
done < <(ctags -x --c++-kinds=v -R src | awk '{ l[$4] = (l[$4] ? l[$4] "," : "") $3 } END { for (f in l) print f, l[f] }')
# The one exception: what the signal handlers must reach (a signal has no
# context), lock-free atomics in the two files that install the handlers:
# the temporaries of unfinished outputs, the mapped input.
bad=$(printf "%s" "$bad" | sed "/^$/d" |
      grep -Ev '^src/support/(outfile|mapped)\.cpp:[0-9]+: std::atomic<[^>]*> [a-z_]+(\[[A-Z_]+\])?(\{[a-z0-9]*\})?;$' || true)
if [ -n "$bad" ]; then
  echo "check-state: mutable variables at namespace scope:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "check-state: no mutable variable at namespace scope"
