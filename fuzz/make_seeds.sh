#!/usr/bin/env bash
# Builds the seed corpora of the fuzz targets from the committed fixtures:
#   make_seeds.sh OUTDIR   ->  OUTDIR/elf, aout, convert, stabs, argv, dwarf, cfi
# elf/aout: the ELF (with the DWARF fixtures) and a.out objects as they are. convert: each object and
# archive behind an option byte (see convert_fuzz.cpp), with several option
# sets. stabs: the stab tables of the objects with debugging information, as
# a 32-bit entry count, the entries and the string table (ELF .stab/.stabstr
# taken out with objcopy, a.out symbol tables cut out by their header).
# argv: a few VORZAKOPT values and response files. dwarf: the debug sections
# of the objects with DWARF and their relocations, laid out as dwarf_fuzz.cpp
# reads them. cfi: the .eh_frame and .debug_frame sections of the objects
# with call frame information, their relocations and queries for their
# functions, laid out as cfi_fuzz.cpp reads them.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
data="$here/../tests/data"
out="${1:?usage: make_seeds.sh OUTDIR}"
rm -rf "$out"
mkdir -p "$out"/{elf,aout,convert,stabs,argv,dwarf,cfi}
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

seed_name() { echo "$1" | sed 's|^\./||; s|/|_|g'; }

# u32 little-endian of $1, as bytes on stdout
u32le() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
# u32 little-endian at offset $2 of file $1
read_u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }

option_byte() { printf "$(printf '\\x%02x' "$1")"; }

cd "$data"
elf_objects=$(find elf dwarf -name '*.o' | sort)
aout_objects=$(find aout -name '*.o' | sort)
archives=$(find elf aout -name '*.a' | sort)

for f in $elf_objects; do cp "$f" "$out/elf/$(seed_name "$f")"; done
for f in $aout_objects; do cp "$f" "$out/aout/$(seed_name "$f")"; done

# The DWARF fixtures also with their debug sections compressed, as gcc -gz
# (ELF compression headers) and -gz=zlib-gnu (.zdebug_*) write them: the
# ELF front end inflates them before the reader sees them.
if command -v objcopy > /dev/null; then
  for f in $(find dwarf -name '*.o' | sort); do
    n=$(seed_name "$f")
    for how in zlib zlib-gnu; do
      objcopy --compress-debug-sections="$how" "$f" "$tmp/gz.o" 2> /dev/null || continue
      cp "$tmp/gz.o" "$out/elf/$how-$n"
      { option_byte 0; cat "$tmp/gz.o"; } > "$out/convert/0-$how-$n"
      { option_byte 4; cat "$tmp/gz.o"; } > "$out/convert/4-$how-$n"
    done
  done
fi

# Option bytes: none; -s -z; -Zepa -m _main -r; -l -p 16 -h 6 -j; and for
# archives -x (members extracted) with -l_entry.  The DWARF fixtures also
# with -z --debug=dwarf -v alone (4).
for f in $elf_objects $aout_objects; do
  n=$(seed_name "$f")
  { option_byte 0; cat "$f"; } > "$out/convert/0-$n"
done
for f in $(find dwarf -name '*.o' | sort); do
  n=$(seed_name "$f")
  { option_byte 4; cat "$f"; } > "$out/convert/4-$n"
done
for f in elf/hello-stabs.o aout/hello-stabs.o elf/cxx.o aout/cxx-main.o; do
  n=$(seed_name "$f")
  for b in 6 88 162; do { option_byte "$b"; cat "$f"; } > "$out/convert/$b-$n"; done
done
for f in $archives; do
  n=$(seed_name "$f")
  for b in 0 6 49 162; do { option_byte "$b"; cat "$f"; } > "$out/convert/$b-$n"; done
done

# Stab tables.
for f in $elf_objects; do
  if objcopy --dump-section .stab="$tmp/stab" --dump-section .stabstr="$tmp/stabstr" "$f" "$tmp/junk" 2>/dev/null &&
     [ -s "$tmp/stab" ] && [ -f "$tmp/stabstr" ]; then
    size=$(stat -c %s "$tmp/stab")
    { u32le $((size / 12)); cat "$tmp/stab" "$tmp/stabstr"; } > "$out/stabs/$(seed_name "$f")"
  fi
  rm -f "$tmp/stab" "$tmp/stabstr" "$tmp/junk"
done
for f in $aout_objects; do
  syms=$(read_u32 "$f" 16)
  [ "$syms" -gt 0 ] || continue
  symoff=$((32 + $(read_u32 "$f" 4) + $(read_u32 "$f" 8) + $(read_u32 "$f" 24) + $(read_u32 "$f" 28)))
  { u32le $((syms / 12)); tail -c +$((symoff + 1)) "$f"; } > "$out/stabs/$(seed_name "$f")"
done

# DWARF: 11 section lengths (u16), the sections, 8-byte relocations
# (section, target: 100+k for debug section k, 255 absolute, else the
# section index; u16 offset; u32 symbol value).
u16le() { printf "$(printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)))"; }
dwarf_sections=(.debug_info .debug_abbrev .debug_line .debug_str .debug_line_str .debug_str_offsets .debug_addr
  .debug_ranges .debug_rnglists .debug_loc .debug_loclists)
# Every section of that name, one after the other (clang's type units come
# in .debug_info sections of their own, which the ELF front end joins so).
dump_all() {  # dump_all OBJECT NAME OUTFILE
  : > "$3"
  readelf -SW "$1" 2> /dev/null | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) *[A-Z_]* *[0-9a-f]* \([0-9a-f]*\) \([0-9a-f]*\) .*/\1 \2 \3/p' |
    while read -r sec off size; do
      [ "$sec" = "$2" ] || continue
      dd if="$1" bs=1 skip=$((16#$off)) count=$((16#$size)) status=none >> "$3"
    done
}
dwarf_seed() {  # dwarf_seed OBJECT OUTFILE
  local f="$1" name size
  readelf -SW "$f" | grep -q ' \.debug_info ' || return 0
  : > "$tmp/hdr"
  : > "$tmp/body"
  for name in "${dwarf_sections[@]}"; do
    rm -f "$tmp/sec"
    if [ "$name" = .debug_info ]; then
      dump_all "$f" "$name" "$tmp/sec"
    else
      objcopy --dump-section "$name=$tmp/sec" "$f" "$tmp/junk" 2>/dev/null || true
    fi
    [ -f "$tmp/sec" ] || : > "$tmp/sec"
    size=$(stat -c %s "$tmp/sec")
    [ "$size" -le 65535 ] || return 0
    u16le "$size" >> "$tmp/hdr"
    cat "$tmp/sec" >> "$tmp/body"
  done
  readelf -SW "$f" | sed -n 's/^ *\[ *\([0-9]*\)\] \([^ ]*\) .*/\1 \2/p' > "$tmp/shdrs"
  readelf -sW "$f" | awk '$1 ~ /^[0-9]+:$/ { sub(":", "", $1); print $1, $7 }' > "$tmp/syms"
  readelf -rW "$f" | LC_ALL=C awk -v names="${dwarf_sections[*]}" '
    FILENAME == ARGV[1] { shname[$1] = $2; next }
    FILENAME == ARGV[2] { ndx[$1] = $2; next }
    function hex(h,   i, v) {
      v = 0; h = tolower(h)
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return v
    }
    BEGIN { n = split(names, dn, " "); for (k = 1; k <= n; k++) dk[dn[k]] = k - 1 }
    /^Relocation section/ { s = $3; gsub(/[^a-z_.]/, "", s); sub("^\\.rel", "", s); cur = (s in dk) ? dk[s] : -1; next }
    cur >= 0 && $3 == "R_386_32" {
      off = hex($1); info = hex($2); val = hex($4)
      x = ndx[int(info / 256)]
      if (x == "ABS" || x == "UND" || x == "") t = 255
      else if (shname[x] in dk) t = 100 + dk[shname[x]]
      else t = (x > 99 ? 99 : x)
      printf "\\x%02x\\x%02x\\x%02x\\x%02x", cur, t, off % 256, int(off / 256) % 256
      printf "\\x%02x\\x%02x\\x%02x\\x%02x", val % 256, int(val / 256) % 256, int(val / 65536) % 256, int(val / 16777216) % 256
    }' "$tmp/shdrs" "$tmp/syms" - > "$tmp/relocs"
  { cat "$tmp/hdr" "$tmp/body"; printf "$(cat "$tmp/relocs")"; } > "$2"
}
for f in $(find elf dwarf -name '*.o' | sort); do dwarf_seed "$f" "$out/dwarf/$(seed_name "$f")"; done

# Call frame information: a flag byte (bit 0 .eh_frame, bits 2-4 the number
# of queries), the number of relocations, 7-byte relocations (u16 offset,
# target section index or 255 absolute, u32 symbol value), 9-byte queries
# (section, u32 begin, u32 end: the object's functions, at most seven),
# the section.
cfi_seed() {  # cfi_seed OBJECT SECTION OUTFILE
  local f="$1" sec="$2" size flags
  rm -f "$tmp/sec"
  objcopy --dump-section "$sec=$tmp/sec" "$f" "$tmp/junk" 2> /dev/null || return 0
  [ -f "$tmp/sec" ] || return 0
  size=$(stat -c %s "$tmp/sec")
  [ "$size" -gt 0 ] && [ "$size" -le 65535 ] || return 0
  readelf -sW "$f" | awk '$1 ~ /^[0-9]+:$/ { sub(":", "", $1); print $1, $2, $3, $4, $7 }' > "$tmp/syms"
  readelf -rW "$f" | LC_ALL=C awk -v want=".rel$sec" '
    FILENAME == ARGV[1] { ndx[$1] = $5; val[$1] = $2; next }
    function hex(h,   i, v) {
      v = 0; h = tolower(h)
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return v
    }
    function u32(v) { printf "\\x%02x\\x%02x\\x%02x\\x%02x", v % 256, int(v / 256) % 256, int(v / 65536) % 256, int(v / 16777216) % 256 }
    /^Relocation section/ { s = $3; gsub(/[^a-z_.]/, "", s); cur = s == want; next }
    cur && ($3 == "R_386_32" || $3 == "R_386_PC32") && n < 255 {
      off = hex($1); sym = int(hex($2) / 256); x = ndx[sym]
      t = (x ~ /^[0-9]+$/ && x < 255) ? x : 255
      printf "\\x%02x\\x%02x\\x%02x", off % 256, int(off / 256) % 256, t
      u32(hex(val[sym])); n++
    }
    END { printf "%d\n", n > "/dev/stderr" }' "$tmp/syms" - > "$tmp/relocs" 2> "$tmp/nrelocs"
  LC_ALL=C awk '
    function hex(h,   i, v) {
      v = 0; h = tolower(h)
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return v
    }
    function u32(v) { printf "\\x%02x\\x%02x\\x%02x\\x%02x", v % 256, int(v / 256) % 256, int(v / 65536) % 256, int(v / 16777216) % 256 }
    $4 == "FUNC" && $3 > 0 && $5 ~ /^[0-9]+$/ && $5 < 255 && n < 7 {
      printf "\\x%02x", $5; u32(hex($2)); u32(hex($2) + $3); n++
    }
    END { printf "%d\n", n > "/dev/stderr" }' "$tmp/syms" > "$tmp/queries" 2> "$tmp/nqueries"
  flags=$(( $(cat "$tmp/nqueries") << 2 ))
  [ "$sec" = .eh_frame ] && flags=$((flags | 1))
  { option_byte "$flags"; option_byte "$(cat "$tmp/nrelocs")"; printf "$(cat "$tmp/relocs")"; printf "$(cat "$tmp/queries")"
    cat "$tmp/sec"; } > "$3"
}
for f in $({ find dwarf/frames -name '*.o'; find dwarf -maxdepth 1 -name 'frames-*.o'; } | sort); do
  for sec in .eh_frame .debug_frame; do cfi_seed "$f" "$sec" "$out/cfi/$(seed_name "$f")$sec"; done
done

# Argument vectors: VORZAKOPT, a NUL, the response file.
printf '%s\0%s\n' '-q -G DGROUP=DATA32,BSS32 "-D DATA32=MYDATA"' '-s' > "$out/argv/groups"
printf '%s\0%s\r\n%s\n' '-O "out dir" \"quoted\"' 'a.o' '-x' > "$out/argv/quotes"
printf '%s\0' '-r resp.rsp	-R other.rsp' > "$out/argv/tabs"
printf '\0%s\n%s\n%s' '-i lib1' '@nested' 'last line without end' > "$out/argv/response"

echo "seeds: $(for t in elf aout convert stabs argv dwarf cfi; do printf '%s=%s ' $t "$(ls "$out/$t" | wc -l)"; done)"
