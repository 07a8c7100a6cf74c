#!/usr/bin/env bash
# Installs the Debian packages as an administrator would, uses them with nothing but what they
# installed, removes and purges them, and checks that nothing is left. It runs in a mount namespace
# of its own whose /usr, /etc and /var are overlays, so the machine's own system is never touched.
#   tests/package/install-cycle.sh PACKAGE_DIR
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PACKAGES=$(cd "${1:?usage: $0 PACKAGE_DIR}" && pwd)

fail() { echo "FAILED: $*" >&2; exit 1; }
check() { echo "-- $*"; }

if [ -z "${ZIRIR_INSTALL_CYCLE_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    # Installing needs root; CI runs as root.
    echo "-- install cycle skipped: it needs root and mount namespaces (unshare)"
    exit 0
  fi
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/zirir-install.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  ZIRIR_INSTALL_CYCLE_INSIDE=$WORK exec unshare --mount --propagation private "$0" "$@"
fi

WORK=$ZIRIR_INSTALL_CYCLE_INSIDE
for dir in usr etc var; do
  mkdir -p "$WORK/$dir.upper" "$WORK/$dir.work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$WORK/$dir.upper,workdir=$WORK/$dir.work" "/$dir"
done
mkdir -p "$WORK/run"
cd "$WORK/run"
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

debs=()
for f in "$PACKAGES"/*.deb; do debs+=("$f"); done
names=()
for f in "${debs[@]}"; do names+=("$(dpkg-deb -f "$f" Package)"); done

check "install: dpkg -i of ${names[*]}"
dpkg -i "${debs[@]}" >install.log 2>&1 || { cat install.log; fail "dpkg -i"; }
for name in "${names[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$name")" = "install ok installed" ] || fail "$name is not installed"
done
# The libraries reach the loader's cache through the ldconfig trigger; the effect, a plugin, not.
cache=$(ldconfig -p)
for lib in libZirirSstPreProc.so.2 libZirirPlatform.so.2; do
  [[ "$cache" == *"$lib "* ]] || fail "$lib is not in the loader's cache after the install"
done
[[ "$cache" != *libZirirReferenceEffect* ]] || fail "the reference effect reached the loader's cache"
man -w zirir-host >/dev/null 2>&1 || fail "no manual page for zirir-host"

check "the installed guide quotes the installed example hosts whole"
DOC=/usr/share/doc/libzirirsstpreproc-dev
EXAMPLES=$DOC/examples
[ -f "$DOC/integrating.md.gz" ] || fail "no $DOC/integrating.md.gz"
zcat "$DOC/integrating.md.gz" >integrating.md
cmake -DGUIDE="$WORK/run/integrating.md" -DEXAMPLES="$EXAMPLES" -P "$HERE/CheckGuideExamples.cmake" >/dev/null ||
  fail "the installed guide does not quote the installed examples"

check "run: zirir-host, and the installed example hosts built with pkg-config and CMake, from /usr alone"
sox -n -r 16000 -c 4 -b 16 tone.wav synth 1 sine 1000 vol 0.5
mkdir drive
ZIRIR_DRIVE_C=$WORK/run/drive zirir-host tone.wav out.wav >/dev/null 2>host.log ||
  { cat host.log; fail "zirir-host"; }
[ "$(soxi -s out.wav)" -eq 16000 ] || fail "zirir-host wrote $(soxi -s out.wav) frames"
[ "$(find drive/KORVDll_dump -type f | wc -l)" -eq 2 ] || fail "zirir-host's dumps are not in ZIRIR_DRIVE_C"
effect=/usr/lib/$MULTIARCH/zirir-sst-preproc/libZirirReferenceEffect.so
# shellcheck disable=SC2046
gcc -std=c99 -pedantic -Wall -Wextra -Werror "$EXAMPLES/minimal-host.c" \
  $(pkg-config --cflags --libs zirir-sst-preproc) -lm -o minimal-host
./minimal-host "$effect" | grep '^processed 10 blocks, output peak ' >/dev/null || fail "the C example host"
# shellcheck disable=SC2046
g++ -std=c++17 -pedantic -Wall -Wextra -Werror "$EXAMPLES/minimal-host.cpp" \
  $(pkg-config --cflags --libs zirir-sst-preproc) -o minimal-host-cpp
./minimal-host-cpp "$effect" drive | grep '^processed 10 blocks, output peak ' >/dev/null ||
  fail "the C++ example host"
cmake -S "$HERE/consumer" -B consumer -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZIRIR_EXPECTED_VERSION="$(dpkg-query -W -f='${Version}' libzirirsstpreproc-dev | sed 's/-[^-]*$//')" \
  >consumer.log 2>&1 && cmake --build consumer >>consumer.log 2>&1 || { cat consumer.log; fail "find_package"; }
./consumer/consumer >/dev/null || fail "the CMake consumer"

check "remove, then purge: nothing of the packages is left"
files=$(for name in "${names[@]}"; do dpkg -L "$name"; done | sort -u)
dpkg -r "${names[@]}" >remove.log 2>&1 || { cat remove.log; fail "dpkg -r"; }
dpkg -P "${names[@]}" >purge.log 2>&1 || { cat purge.log; fail "dpkg -P"; }
for name in "${names[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "$name is still $status"
done
left=$(for file in $files; do [ -f "$file" ] || [ -L "$file" ] && echo "$file"; done || true)
[ -z "$left" ] || fail "left behind: $left"
[[ "$(ldconfig -p)" != *libZirir* ]] || fail "the loader's cache still names the libraries"
check "install, run, remove and purge of ${#names[@]} packages"
