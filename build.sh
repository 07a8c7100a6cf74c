#!/usr/bin/env bash
# Sets up a fresh machine, builds both products and runs every suite.
#   ./build.sh demo    build the Linux product and run the demo
#   ./build.sh test    build linux, linux-asan and windows; run all suites (Windows under Wine)
#   ./build.sh bench   build the linux preset and run the benchmarks
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# Every Debian package the project needs, in one place.
PACKAGES=(
  cmake ninja-build g++ binutils clang clang-format libclang-rt-14-dev
  googletest libbenchmark-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
  libasound2-dev libcli11-dev libsndfile1-dev libsoxr-dev pkg-config
  sox espeak-ng flac
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "== installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

stage_start=0
stage() { stage_start=$(date +%s); echo "== $1"; }
stage_end() { echo "== $1 took $(( $(date +%s) - stage_start )) s"; }

build_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$JOBS"
}

WINE=/usr/lib/wine/wine64
start_wine() {
  # A fresh prefix for this run, and one persistent, warmed-up server for all its processes.
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zirir-wine.XXXXXX")
  export WINEDEBUG=-all
  "$WINE" wineboot --init >/dev/null 2>&1
  # The server wineboot started must be gone before a persistent one can take the prefix.
  wineserver -w
  wineserver -p
  "$WINE" cmd /c exit </dev/null >/dev/null 2>&1
}
stop_wine() {
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
}

check_format() {
  local files
  files=$(git ls-files '*.cpp' '*.h' | grep -v '^fuzz/corpus' || true)
  [ -z "$files" ] || clang-format --dry-run --Werror $files
}

cmd_test() {
  local total_start; total_start=$(date +%s)
  install_packages
  stage "format check"; check_format; stage_end "format check"
  stage "build linux"; build_preset linux; stage_end "build linux"
  stage "test linux"; ctest --preset linux -j "$JOBS" --no-tests=error; stage_end "test linux"
  stage "build linux-asan"; build_preset linux-asan; stage_end "build linux-asan"
  stage "test linux-asan"; ctest --preset linux-asan -j "$JOBS" --no-tests=error; stage_end "test linux-asan"
  stage "build windows"; build_preset windows; stage_end "build windows"
  stage "test windows (Wine)"
  trap stop_wine EXIT
  start_wine
  ctest --preset windows -j "$JOBS" --no-tests=error
  stop_wine; trap - EXIT
  stage_end "test windows (Wine)"
  stage "fuzz (linux-fuzz)"; fuzz/run.sh "$ROOT/build/linux-fuzz"; stage_end "fuzz (linux-fuzz)"
  stage "demo"; tools/demo-check.sh "$ROOT/build/linux"; stage_end "demo"
  echo "== all suites passed in $(( $(date +%s) - total_start )) s"
}

cmd_demo() {
  install_packages
  build_preset linux >/dev/null
  exec tools/demo.sh "$ROOT/build/linux"
}

cmd_bench() {
  install_packages
  cmake --preset linux -DZIRIR_BUILD_BENCH=ON >/dev/null
  cmake --build --preset linux -j "$JOBS"
  exec bench/run.sh "$ROOT/build/linux"
}

case "${1:-}" in
  test) cmd_test ;;
  demo) cmd_demo ;;
  bench) cmd_bench ;;
  *) echo "usage: $0 demo|test|bench" >&2; exit 2 ;;
esac
