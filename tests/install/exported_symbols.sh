#!/usr/bin/env bash
# Checks what libLumatrine.so exports against the list kept in the tree, and that the library
# binds its calls to its own functions inside itself:
# - `nm -D --defined-only` lists exactly the names of exported-symbols.txt (mangled; no name more,
#   none less);
# - every exported C name is declared in an installed (staged) public header;
# - no PLT slot of the library refers to a function the library defines itself, so a function of
#   the same name in the application cannot replace the library's own.
#
#   exported_symbols.sh LIBRARY LIST STAGED_INCLUDE_DIR
#
# After an intended change of the public interface, write the list anew (and review its diff):
#   nm -D --defined-only build/libLumatrine.so | awk '{print $3}' | LC_ALL=C sort -u > tests/install/exported-symbols.txt
set -euo pipefail
LIBRARY=$1
LIST=$2
INCLUDE=$3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

nm -D --defined-only "$LIBRARY" | awk '{print $3}' | LC_ALL=C sort -u > "$WORK/actual"
grep -v '^#' "$LIST" | LC_ALL=C sort -u > "$WORK/expected"
status=0
extra=$(LC_ALL=C comm -13 "$WORK/expected" "$WORK/actual")
missing=$(LC_ALL=C comm -23 "$WORK/expected" "$WORK/actual")
if [ -n "$extra" ]; then
  echo "exported but not in $(basename "$LIST"):"
  echo "$extra" | while read -r name; do echo "  $name  ($(echo "$name" | c++filt))"; done
  status=1
fi
if [ -n "$missing" ]; then
  echo "in $(basename "$LIST") but not exported:"
  echo "$missing" | while read -r name; do echo "  $name  ($(echo "$name" | c++filt))"; done
  status=1
fi

# C names (not mangled) must be declared in a public header.
while read -r name; do
  case "$name" in _Z*) continue ;; esac
  if ! grep -rqw -- "$name" "$INCLUDE"; then
    echo "exported C name $name is declared in no public header"
    status=1
  fi
done < "$WORK/actual"

# PLT slots (JUMP_SLOT relocations) of functions the library exports itself.
readelf -rW "$LIBRARY" | awk '$3 ~ /JUMP_SLO/ {print $5}' | sed 's/@.*//' | LC_ALL=C sort -u > "$WORK/plt"
self=$(LC_ALL=C comm -12 "$WORK/actual" "$WORK/plt")
if [ -n "$self" ]; then
  echo "the library calls its own exported functions through the PLT:"
  echo "$self" | head -n 20 | while read -r name; do echo "  $name  ($(echo "$name" | c++filt))"; done
  status=1
fi
[ "$status" = 0 ] && echo "$(wc -l < "$WORK/actual") exported names, as listed"
exit "$status"
