#!/usr/bin/env bash
# Sets up a fresh machine, builds both products and runs every suite.
#   ./build.sh demo    build the Linux product and run the demo
#   ./build.sh test    build linux, linux-asan and windows; run all suites (Windows under Wine)
#   ./build.sh bench   build the linux preset and run the benchmarks (or those blocks named after it)
#   ./build.sh package build linux-package and windows-package and make their packages in
#                      build/package
#   ./build.sh differential [--seeds N] [--from S] [--steps FILE] [--shorten K] [--run-limit SECONDS]
#                      build linux and windows; compare them on call sequences and whole runs
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# The call sequences ./build.sh test compares on both builds: seeds 1 to this.
DIFFERENTIAL_SEEDS=60

# Every Debian package the project needs, in one place.
PACKAGES=(
  cmake ninja-build g++ binutils clang clang-format libclang-rt-14-dev
  googletest libbenchmark-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine
  libasound2-dev libcli11-dev libsndfile1-dev libsoxr-dev pkg-config
  sox espeak-ng flac
  llvm lld clang-tools-14 dpkg-dev unzip
  debhelper lintian
  slurm-wlm munge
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
  cmake --preset "$@" >/dev/null
  cmake --build --preset "$1" -j "$JOBS"
}

# The packaged Linux build gets the flags Debian builds its packages with, hardening included
# (stack protector, fortified calls, relocations read-only and bound at start).
hardened_flags() {
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  local cpp ld
  cpp=$(dpkg-buildflags --get CPPFLAGS)
  ld=$(dpkg-buildflags --get LDFLAGS)
  HARDENED=("-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cpp"
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cpp"
    "-DCMAKE_EXE_LINKER_FLAGS=$ld" "-DCMAKE_SHARED_LINKER_FLAGS=$ld" "-DCMAKE_MODULE_LINKER_FLAGS=$ld")
}

# The trees the packages are made from: no tests and no test seam.
build_package_presets() {
  hardened_flags
  build_preset linux-package "${HARDENED[@]}"
  build_preset windows-package
}

WINE=$ROOT/cmake/wine.sh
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
  files=$(git ls-files '*.cpp' '*.h')
  [ -z "$files" ] || clang-format --dry-run --Werror $files
}

# The packages: the zip and the tarball made by CPack from the install rules of the windows-package
# and linux-package trees, the Debian packages by debhelper from debian/. They land in
# build/package only when all are complete; a failing step leaves it as it was.
# The tools the package step and the outside check call; "a|b" is satisfied by either name.
PACKAGE_TOOLS=(cpack llvm-dlltool x86_64-w64-mingw32-windres dpkg-buildpackage dpkg-source dh dpkg)
OUTSIDE_CHECK_TOOLS=("clang-cl|clang-cl-14" lld-link llvm-lib llvm-mt llvm-rc llvm-readobj llvm-ar
  llvm-nm readelf pkg-config soxi unzip x86_64-w64-mingw32-gcc-posix wineserver lintian)

# Names every missing tool at once, so a fresh machine learns it before the long builds.
require_tools() {
  local missing=() tool name found
  for tool in "$@"; do
    found=
    for name in ${tool//|/ }; do
      command -v "$name" >/dev/null && { found=1; break; }
    done
    [ -n "$found" ] || missing+=("${tool//|/ or }")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    echo "missing tools: ${missing[*]} (their Debian packages are in build.sh's PACKAGES)" >&2
    exit 1
  fi
}

make_packages() (
  require_tools "${PACKAGE_TOOLS[@]}"
  local staging
  staging=$(mktemp -d "$ROOT/build/package.partial.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  local tree
  for tree in windows-package linux-package; do
    if ! cpack --config "$ROOT/build/$tree/CPackConfig.cmake" -B "$staging" >"$staging/$tree.log" 2>&1; then
      cat "$staging/$tree.log" >&2
      echo "package: the $tree packages failed; build/package is unchanged" >&2
      exit 1
    fi
  done
  # The Debian source package (native: the project is its own upstream) and the binary packages,
  # built by debhelper in a copy of the sources named as Debian names a source tree.
  local source_tree
  source_tree=$staging/deb/zirir-sst-preproc-$(dpkg-parsechangelog -l debian/changelog -S Version)
  mkdir -p "$source_tree"
  tar -C "$ROOT" --exclude=./build --exclude=./.git -cf - . | tar -C "$source_tree" -xf -
  if ! (cd "$source_tree" && DEB_BUILD_OPTIONS="parallel=$JOBS" \
    dpkg-buildpackage --build=source,binary --no-sign >"$staging/deb.log" 2>&1); then
    tail -50 "$staging/deb.log" >&2
    echo "package: the Debian packages failed; build/package is unchanged" >&2
    exit 1
  fi
  mv "$staging"/deb/*.deb "$staging"/deb/*.dsc "$staging"/deb/*.tar.xz "$staging/"
  # What the three builds linked from outside the project, against THIRD-PARTY-NOTICES.txt.
  tests/package/check-linked-code.sh "$ROOT/build/windows-package" "$ROOT/build/linux-package" \
    "$source_tree/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)" >"$staging/linked-code.log" ||
    { cat "$staging/linked-code.log" >&2; echo "package: build/package is unchanged" >&2; exit 1; }
  tail -n 1 "$staging/linked-code.log"
  local made=("$staging"/*.zip "$staging"/*.tar.gz "$staging"/*.deb "$staging"/*.dsc "$staging"/*.tar.xz)
  for tree in "${made[@]}"; do
    [ -f "$tree" ] || { echo "package: no $(basename "$tree") was made" >&2; exit 1; }
  done
  rm -rf "$ROOT/build/package"
  mkdir -p "$ROOT/build/package"
  mv "${made[@]}" "$ROOT/build/package/"
  ls -l "$ROOT/build/package"
)

# The two builds compared (README.md, "The two builds compared"), on a warm Wine server: call
# sequences, then whole runs of both hosts unless one sequence of its own is asked for.
run_differential() {
  local out="$ROOT/build/differential"
  mkdir -p "$out"
  WINE="$WINE" "$ROOT/build/linux/bin/differential_compare" --linux "$ROOT/build/linux/bin" \
    --windows "$ROOT/build/windows/bin" --jobs "$JOBS" --out "$out" "$@"
  case " $* " in *" --steps "*) return 0 ;; esac
  WINE="$WINE" ZIRIR_WINDOWS_BIN="$ROOT/build/windows/bin" "$ROOT/build/linux/bin/differential_whole_runs" \
    --gtest_brief=1
}

cmd_test() {
  local total_start; total_start=$(date +%s)
  install_packages
  require_tools "${PACKAGE_TOOLS[@]}" "${OUTSIDE_CHECK_TOOLS[@]}"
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
  stage_end "test windows (Wine)"
  # One differing sequence shortened, so that a failing run stays short.
  stage "differential (both builds)"; run_differential --seeds "$DIFFERENTIAL_SEEDS" --from 1 --shorten 1
  stage_end "differential (both builds)"
  stage "package"; build_package_presets; make_packages; stage_end "package"
  stage "packages from outside"
  tests/package/lintian.sh "$ROOT/build/package"
  tests/package/check-packages.sh "$ROOT/build/package"
  stop_wine; trap - EXIT
  stage_end "packages from outside"
  stage "fuzz (linux-fuzz)"; fuzz/run.sh "$ROOT/build/linux-fuzz"; stage_end "fuzz (linux-fuzz)"
  stage "demo"; tools/demo-check.sh "$ROOT/build/linux"; stage_end "demo"
  echo "== all suites passed in $(( $(date +%s) - total_start )) s"
}

cmd_demo() {
  install_packages
  echo "== configuring build/linux"
  cmake --preset linux >/dev/null
  # At a terminal the build's own progress is one line that counts up; elsewhere it stays quiet.
  echo "== building the Linux product in build/linux (the first build takes about half a minute)"
  if [ -t 1 ]; then
    cmake --build --preset linux -j "$JOBS"
  else
    cmake --build --preset linux -j "$JOBS" >/dev/null
  fi
  exec tools/demo.sh "$ROOT/build/linux"
}

cmd_package() {
  install_packages
  require_tools "${PACKAGE_TOOLS[@]}"
  build_package_presets
  make_packages
}

cmd_differential() {
  install_packages
  build_preset linux
  build_preset windows
  trap stop_wine EXIT
  start_wine
  run_differential --seeds "$DIFFERENTIAL_SEEDS" --from 1 "$@"
  stop_wine
  trap - EXIT
}

cmd_bench() {
  install_packages
  cmake --preset linux -DZIRIR_BUILD_BENCH=ON >/dev/null
  cmake --build --preset linux -j "$JOBS"
  exec bench/run.sh "$ROOT/build/linux" "$@"
}

case "${1:-}" in
  test) cmd_test ;;
  demo) cmd_demo ;;
  bench) shift; cmd_bench "$@" ;;
  package) cmd_package ;;
  differential) shift; cmd_differential "$@" ;;
  *) echo "usage: $0 demo|test|bench|package|differential" >&2; exit 2 ;;
esac
