#!/usr/bin/env bash
# Runs lintian --pedantic on every .deb in a folder and on the source package, and fails on any
# error or warning whose tag is not in lintian-allowed.txt; prints everything lintian said.
#   tests/package/lintian.sh build/package
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=${1:?usage: $0 PACKAGE_DIR}
debs=("$DIR"/*.deb)
[ -f "${debs[0]}" ] || { echo "FAILED: no .deb in $DIR" >&2; exit 1; }
sources=("$DIR"/*.dsc)
[ ${#sources[@]} -eq 1 ] && [ -f "${sources[0]}" ] || { echo "FAILED: not one source package in $DIR" >&2; exit 1; }
allowed=$(sed -n 's/^\([a-z0-9][a-z0-9.+-]*\) .*/\1/p' "$HERE/lintian-allowed.txt")
# Lintian warns when it runs as root, which is how build.sh installs what it needs.
report=$(lintian --pedantic --display-info --tag-display-limit 0 "${debs[@]}" "${sources[@]}" 2>&1 |
  grep -v '^running with root privileges is not recommended!$' || true)
[ -z "$report" ] || printf '%s\n' "$report"
unexpected=$(printf '%s\n' "$report" | awk -v allowed="$allowed" '
  BEGIN { n = split(allowed, list, "\n"); for (i = 1; i <= n; i++) ok[list[i]] = 1 }
  /^[EW]: / { split($0, f, " "); if (!(f[3] in ok)) print }')
if [ -n "$unexpected" ]; then
  echo "FAILED: lintian found errors or warnings outside tests/package/lintian-allowed.txt:" >&2
  printf '%s\n' "$unexpected" >&2
  exit 1
fi
echo "-- lintian --pedantic: ${#debs[@]} packages and the source, no error or warning outside the allowed list"
