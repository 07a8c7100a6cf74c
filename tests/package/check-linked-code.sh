#!/usr/bin/env bash
# Checks that THIRD-PARTY-NOTICES.txt covers everything the linker took into the shipped binaries
# from outside the project: reads the link maps a package tree keeps (ZIRIR_LINK_MAPS) and finds
# each object and archive member in linked-code.txt, whose section must exist in the notices.
#   tests/package/check-linked-code.sh BUILD_TREE...
set -euo pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
NOTICES=$ROOT/THIRD-PARTY-NOTICES.txt
[ $# -gt 0 ] || { echo "usage: $0 BUILD_TREE..." >&2; exit 2; }

fail() { echo "FAILED: $*" >&2; exit 1; }

# What a map names from outside the project: the objects it loaded whole and the members it took
# from archives, as "name" and "archive(member)", then the binary's name. The project's own files
# lie in the build tree (relative paths) or in the sources: $2, the folder above the tree, or ROOT.
linked() {
  awk -v binary="$(basename "$1" .map)" -v sources="$2/" -v root="$ROOT/" '
    function outside(path) { return path ~ /^\// && index(path, sources) != 1 && index(path, root) != 1 }
    /^Archive member included/ { members = 1; next }
    /^(Discarded input sections|Allocating common symbols|Memory Configuration|Linker script and memory map)/ { members = 0 }
    members && outside($1) { item = $1; sub(/.*\//, "", item); print item, binary }
    /^LOAD / && outside($2) && $2 !~ /\.a$/ { item = $2; sub(/.*\//, "", item); print item, binary }
  ' "$1"
}

# The rows: a pattern, then the heading (or "-", or "!reason").
patterns=()
headings=()
while read -r pattern heading; do
  patterns+=("$pattern")
  headings+=("$heading")
done < <(grep -v -e '^#' -e '^[[:space:]]*$' "$HERE/linked-code.txt")
for heading in "${headings[@]}"; do
  case $heading in
    - | !*) ;;
    *) grep -qxF "$heading" "$NOTICES" || fail "linked-code.txt names \"$heading\", which THIRD-PARTY-NOTICES.txt has no section for" ;;
  esac
done

maps=0
declare -A used
for tree in "$@"; do
  for map in "$tree"/link-maps/*.map; do
    [ -f "$map" ] || fail "$tree has no link maps (configure it with -DZIRIR_LINK_MAPS=ON)"
    maps=$((maps + 1))
    while read -r item binary; do
      found=
      for i in "${!patterns[@]}"; do
        if [[ $item =~ ${patterns[$i]} ]]; then found=$i; break; fi
      done
      [ -n "$found" ] || fail "$binary links $item, which no row of tests/package/linked-code.txt covers: find its licence (the toolchain's copyright file) and add its notice"
      case ${headings[$found]} in
        !*) fail "$binary links $item, which ${headings[$found]#!}" ;;
      esac
      used[${headings[$found]}]+=" $binary"
    done < <(linked "$map" "$(cd "$tree/.." && pwd)" | sort -u)
  done
done
for heading in "${!used[@]}"; do
  [ "$heading" = - ] && continue
  echo "-- $heading:$(tr ' ' '\n' <<<"${used[$heading]}" | sort -u | tr '\n' ' ')"
done | sort
echo "-- $maps binaries link nothing from outside the project that THIRD-PARTY-NOTICES.txt does not cover"
