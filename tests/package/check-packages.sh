#!/usr/bin/env bash
# Proves the packages from outside: unpacks them into a scratch folder and builds and runs
# consumers against what they hold only, never against a build tree.
#   tests/package/check-packages.sh build/package
# The Windows checks run under Wine: in the prefix of WINEPREFIX when set (build.sh test starts
# one), otherwise in a fresh one of their own.
set -euo pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
PACKAGES=$(cd "${1:?usage: $0 PACKAGE_DIR}" && pwd)
WINE=$ROOT/cmake/wine.sh
JOBS=$(nproc 2>/dev/null || echo 2)

fail() { echo "FAILED: $*" >&2; exit 1; }
check() { echo "-- $*"; }

# The one definition of the version.
VERSION=$(sed -n 's/^project(ZirirSstPreProc VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
MAJOR=${VERSION%%.*}
ZIP=$PACKAGES/ZirirSstPreProc-$VERSION-win64.zip
TARBALL=$PACKAGES/ZirirSstPreProc-$VERSION-linux-x86_64.tar.gz
# The Debian packages: the project is its own upstream (a native source package), so their
# version is the release's.
DEB_VERSION=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
[ "$DEB_VERSION" = "$VERSION" ] || fail "debian/changelog is at $DEB_VERSION, project() at $VERSION"
deb() { echo "$PACKAGES/${1}_${DEB_VERSION}_amd64.deb"; }
DEB_RUNTIME=$(deb "libzirirsstpreproc$MAJOR")
DEB_PLATFORM=$(deb "libzirirplatform$MAJOR")
DEB_DEV=$(deb libzirirsstpreproc-dev)
DEB_TOOLS=$(deb zirir-sst-preproc-tools)
DEBS=("$DEB_RUNTIME" "$DEB_PLATFORM" "$DEB_DEV" "$DEB_TOOLS")

for f in "$ZIP" "$TARBALL" "${DEBS[@]}"; do [ -f "$f" ] || fail "no package $f"; done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zirir-packages.XXXXXX")
own_wine=""
cleanup() {
  if [ -n "$own_wine" ]; then wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

unzip -q "$ZIP" -d "$WORK/zip"
tar -xzf "$TARBALL" -C "$WORK"
for f in "${DEBS[@]}"; do dpkg -x "$f" "$WORK/deb"; done
WIN=$WORK/zip/ZirirSstPreProc-$VERSION-win64
LIN=$WORK/ZirirSstPreProc-$VERSION-linux-x86_64
DEBROOT=$WORK/deb/usr
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
DEBLIB=$DEBROOT/lib/$MULTIARCH

# The example hosts each package carries, which its guide quotes whole.
check "the guide of each package quotes its example hosts whole"
DEBDOC=$DEBROOT/share/doc/libzirirsstpreproc-dev
zcat "$DEBDOC/integrating.md.gz" >"$WORK/deb-integrating.md" # compressed by dh_compress
for doc in "$WIN/doc/integrating.md:$WIN/doc/examples" \
  "$LIN/share/doc/zirir-sst-preproc/integrating.md:$LIN/share/doc/zirir-sst-preproc/examples" \
  "$WORK/deb-integrating.md:$DEBDOC/examples"; do
  cmake -DGUIDE="${doc%%:*}" -DEXAMPLES="${doc#*:}" \
    -P "$HERE/CheckGuideExamples.cmake" >/dev/null || fail "the guide ${doc%%:*}"
done
# The Linux packages add the batch's Slurm job script, which the Windows build has no use for.
for examples in "$LIN/share/doc/zirir-sst-preproc/examples" "$DEBDOC/examples"; do
  diff -r -x zirir-batch.sbatch "$WIN/doc/examples" "$examples" >/dev/null || fail "the examples in $examples differ from the zip's"
done
check "the Linux packages carry the batch's Slurm job script, executable"
for script in "$LIN/share/doc/zirir-sst-preproc/examples/zirir-batch.sbatch" \
  "$DEBROOT/share/doc/zirir-sst-preproc-tools/examples/zirir-batch.sbatch"; do
  [ -x "$script" ] || fail "no executable $script"
  cmp -s "$script" "$ROOT/tools/batch/zirir-batch.sbatch" || fail "$script is not tools/batch/zirir-batch.sbatch"
done
cp "$LIN/share/doc/zirir-sst-preproc/examples/minimal-host.c" "$LIN/share/doc/zirir-sst-preproc/examples/minimal-host.cpp" "$WORK/"

# One run of the minimal host: exit 0, the tone back at about its level and polarity, and two dump
# files with ten blocks each. $1: the dump folder, then the command.
check_minimal_host_run() {
  local dumps=$1; shift
  rm -rf "$dumps"
  local out rc=0
  out=$("$@" 2>"$WORK/stderr.txt") || rc=$?
  [ "$rc" -eq 0 ] || { cat "$WORK/stderr.txt" >&2; fail "minimal host: $* exited with $rc"; }
  printf '%s\n' "$out" | tr -d '\r' >"$WORK/stdout.txt"
  local peak
  peak=$(printf '%s\n' "$out" | tr -d '\r' | sed -n 's/^processed 10 blocks, output peak \(-\{0,1\}[0-9]*\)$/\1/p')
  [ -n "$peak" ] || fail "minimal host printed no result line; its output: $out"
  [ "$peak" -ge 16000 ] && [ "$peak" -le 16384 ] || fail "output peak $peak, expected 16000 to 16384"
  local mic dsp
  mic=$(find "$dumps" -name '*_MIC_IN_4ch_float_16000.in')
  dsp=$(find "$dumps" -name '*_DSP_OUT_1ch_short_16000.out')
  [ -f "$mic" ] && [ -f "$dsp" ] || fail "no pair of dump files in $dumps"
  [ "$(stat -c %s "$mic")" -eq 128000 ] || fail "$mic holds $(stat -c %s "$mic") bytes, not 10 x 12800"
  [ "$(stat -c %s "$dsp")" -eq 16000 ] || fail "$dsp holds $(stat -c %s "$dsp") bytes, not 10 x 1600"
  # The first input sample is 0, which the library's sign inversion makes negative zero.
  [ "$(od -An -tx1 -N4 "$mic" | tr -d ' ')" = "00000080" ] || fail "MIC_IN does not start with -0.0f"
  # Frame 4 of the last block is a crest of the tone: positive when the polarity is kept.
  local crest
  crest=$(od -An -td2 -j $(((9 * 800 + 4) * 2)) -N2 "$dsp" | tr -d ' ')
  [ "$crest" -gt 16000 ] || fail "the output at a crest of the tone is $crest"
  check "minimal host: peak $peak, crest $crest, dumps of 128000 and 16000 bytes"
}

check "a staged install tree that lacks a file stops the package step, naming the file"
if out=$(cmake -DCPACK_TEMPORARY_INSTALL_DIRECTORY="$WIN" \
  "-DCPACK_ZIRIR_REQUIRED_FILES=include/ZirirSstPreProc.h;bin/Missing.dll" \
  -P "$ROOT/cmake/CheckPackageTree.cmake" 2>&1); then
  fail "CheckPackageTree.cmake accepted a tree without bin/Missing.dll"
fi
[[ "$out" == *"did not produce: bin/Missing.dll "* ]] || fail "CheckPackageTree.cmake said: $out"

check "the header as C99 and C++17, for Linux, MinGW and MSVC's reading of it, with the version"
IFS=. read -r major minor patch <<<"$VERSION"
cat >"$WORK/header.c" <<C
#include <ZirirSstPreProc.h>
#if ZIRIR_SST_PREPROC_VERSION_MAJOR != $major || ZIRIR_SST_PREPROC_VERSION_MINOR != $minor || \\
    ZIRIR_SST_PREPROC_VERSION_PATCH != $patch || ZIRIR_SST_PREPROC_VERSION != $((major * 10000 + minor * 100 + patch))
#error "the header's version is not $VERSION"
#endif
typedef char record_is_three_pointers[sizeof(PreProcIoRecord) == 3 * sizeof(void*) ? 1 : -1];
typedef char block_is_800_frames[kPreProcFramesPerBlock * kPreProcInputChannels == 3200 ? 1 : -1];
static PFN_ZirirSstPreProcProcess process = ZirirSstPreProcProcess;
int main(void) { return process == 0; }
C
cp "$WORK/header.c" "$WORK/header.cpp"
# The Linux host's header of the platform: its types and calls, as C and C++ see them.
cat >"$WORK/platform-header.c" <<'C'
#include <ZirirPlatform.h>
typedef char guid_is_16_bytes[sizeof(ZirirGuid) == 16 ? 1 : -1];
static void Listen(const wchar_t* text, void* context) { (void)text; (void)context; }
int main(void)
{
    uint32_t cookie = 0;
    char drive[4096];
    ZirirSetDebugListener(Listen, NULL);
    if (ZirirSetDriveC(NULL) != 0 || ZirirGetDriveC(drive, sizeof drive) == 0)
        return 1;
    if (ZIRIR_FAILED(ZirirCoInitializeEx(NULL, ZIRIR_COINIT_MULTITHREADED)))
        return 1;
    (void)ZirirCoRegisterClassObject;
    (void)ZirirCoRevokeClassObject(cookie);
    ZirirCoUninitialize();
    return 0;
}
C
cp "$WORK/platform-header.c" "$WORK/platform-header.cpp"
for inc in "$LIN/include" "$DEBROOT/include"; do
  gcc -std=c99 -pedantic -Wall -Wextra -Werror -I"$inc" -fsyntax-only "$WORK/header.c"
  g++ -std=c++17 -pedantic -Wall -Wextra -Werror -I"$inc" -fsyntax-only "$WORK/header.cpp"
  gcc -std=c99 -pedantic -Wall -Wextra -Werror -I"$inc" -fsyntax-only "$WORK/platform-header.c"
  g++ -std=c++11 -pedantic -Wall -Wextra -Werror -I"$inc" -fsyntax-only "$WORK/platform-header.cpp"
done
x86_64-w64-mingw32-gcc-posix -std=c99 -pedantic -Wall -Wextra -Werror -I"$WIN/include" -fsyntax-only "$WORK/header.c"
x86_64-w64-mingw32-g++ -std=c++17 -Wall -Wextra -Werror -I"$WIN/include" -fsyntax-only "$WORK/header.cpp"
clang --target=x86_64-pc-windows-msvc -ffreestanding -std=c99 -pedantic -Wall -Wextra -Werror \
  -I"$WIN/include" -fsyntax-only "$WORK/header.c"
clang++ --target=x86_64-pc-windows-msvc -ffreestanding -std=c++17 -Wall -Wextra -Werror \
  -I"$WIN/include" -fsyntax-only "$WORK/header.cpp"

for inc in "$LIN/include" "$DEBROOT/include"; do
  printf '#include <stdio.h>\n#include <ZirirSstPreProc.h>\nint main(void) { puts(ZIRIR_SST_PREPROC_VERSION_STRING); return 0; }\n' |
    gcc -std=c99 -x c -I"$inc" - -o "$WORK/version"
  [ "$("$WORK/version")" = "$VERSION" ] || fail "ZIRIR_SST_PREPROC_VERSION_STRING in $inc is $("$WORK/version")"
done

check "the MSVC import library names ZirirSstPreProc.dll and the eight exports"
exports="ZirirSstPreProcApiVersion ZirirSstPreProcGetConfig ZirirSstPreProcGetSize ZirirSstPreProcGetVersion ZirirSstPreProcInitialize ZirirSstPreProcProcess ZirirSstPreProcRelease ZirirSstPreProcSetConfig"
lib_dump=$(llvm-readobj "$WIN/lib/ZirirSstPreProc.lib")
members=$(llvm-ar t "$WIN/lib/ZirirSstPreProc.lib" | sort -u)
[ "$members" = "ZirirSstPreProc.dll" ] || fail "import library members: $members"
# Short import members, one per export, as MSVC's lib /def writes them, and the descriptors.
names=$(printf '%s\n' "$lib_dump" | sed -n 's/^Symbol: __imp_//p' | sort | tr '\n' ' ')
[ "$names" = "$exports " ] || fail "import library exports: $names"
[ "$(printf '%s\n' "$lib_dump" | grep -c '^Format: COFF-import-file')" -eq 8 ] ||
  fail "the import library's exports are not MSVC short import members"
symbols=$(llvm-nm "$WIN/lib/ZirirSstPreProc.lib" | sed -n 's/^[0-9a-f]* [TI] //p' | sort | tr '\n' ' ')
expected_symbols=$(for e in $exports; do echo "$e"; echo "__imp_$e"; done
  echo __IMPORT_DESCRIPTOR_ZirirSstPreProc; echo __NULL_IMPORT_DESCRIPTOR
  printf '\177ZirirSstPreProc_NULL_THUNK_DATA\n') # with the 0x7f lead byte of MSVC's name
expected_symbols=$(printf '%s\n' "$expected_symbols" | sort | tr '\n' ' ')
[ "$symbols" = "$expected_symbols" ] || fail "import library symbols: $symbols"

check "version resources of the packaged DLL and host"
cmake -DREADOBJ=llvm-readobj -DMODULE="$WIN/bin/ZirirSstPreProc.dll" -DVERSION="$VERSION" \
  -DORIGINAL_NAME=ZirirSstPreProc.dll -P "$HERE/CheckVersionResource.cmake"
cmake -DREADOBJ=llvm-readobj -DMODULE="$WIN/bin/zirir-host.exe" -DVERSION="$VERSION" \
  -DORIGINAL_NAME=zirir-host.exe -P "$HERE/CheckVersionResource.cmake"

check "no packaged zirir-host has the test seam"
for host in "$WIN/bin/zirir-host.exe" "$LIN/bin/zirir-host" "$DEBROOT/bin/zirir-host"; do
  ! grep -a -q -e ZIRIR_HOST_TEST_SEAM -e hold-writer "$host" || fail "$host reads the test seam"
done

check "Linux: the SONAME, the pkg-config file and the version it carries"
soname=$(readelf -d "$LIN/lib/libZirirSstPreProc.so.$MAJOR" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libZirirSstPreProc.so.$MAJOR" ] || fail "SONAME $soname"
export PKG_CONFIG_PATH=$LIN/lib/pkgconfig
[ "$(pkg-config --modversion zirir-sst-preproc)" = "$VERSION" ] || fail "pkg-config version"

check "Linux: the minimal host built with pkg-config against the tarball"
mkdir -p "$WORK/linux-run"
# shellcheck disable=SC2046
gcc -std=c99 -pedantic -Wall -Wextra -Werror "$WORK/minimal-host.c" \
  $(pkg-config --cflags --libs zirir-sst-preproc) -lm -o "$WORK/linux-run/minimal-host"
(cd "$WORK/linux-run" && export LD_LIBRARY_PATH=$LIN/lib && check_minimal_host_run "$WORK/linux-run/KORVDll_dump" \
  ./minimal-host "$LIN/lib/zirir-sst-preproc/libZirirReferenceEffect.so")
check "Linux: the C++ host built with pkg-config against the tarball, its dumps on the drive C it sets"
# shellcheck disable=SC2046
g++ -std=c++17 -pedantic -Wall -Wextra -Werror "$WORK/minimal-host.cpp" \
  $(pkg-config --cflags --libs zirir-sst-preproc) -o "$WORK/linux-run/minimal-host-cpp"
mkdir -p "$WORK/linux-run/drive"
rm -rf "$WORK/linux-run/KORVDll_dump"
(cd "$WORK/linux-run" && export LD_LIBRARY_PATH=$LIN/lib && check_minimal_host_run "$WORK/linux-run/drive/KORVDll_dump" \
  ./minimal-host-cpp "$LIN/lib/zirir-sst-preproc/libZirirReferenceEffect.so" drive)
[ ! -e "$WORK/linux-run/KORVDll_dump" ] || fail "the C++ host's dumps are not only on the drive C it set"
grep -x 'debugger texts: [1-9][0-9]*' "$WORK/stdout.txt" >/dev/null || fail "the C++ host counted no debugger texts"
unset PKG_CONFIG_PATH

check "Linux: a host that loads the library and the platform at run time, as the guide says, linking neither"
# The library by its SONAME; COM from the platform library dlopen gives it too (by its SONAME).
cat >"$WORK/runtime-host.c" <<'C'
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <ZirirPlatform.h>
#include <ZirirSstPreProc.h>
static void* Find(void* module, const char* name, void* function)
{
    void* address = module != NULL ? dlsym(module, name) : NULL;
    if (address == NULL) { fprintf(stderr, "no %s: %s\n", name, dlerror()); return NULL; }
    memcpy(function, &address, sizeof address);
    return address;
}
typedef int32_t (*CoInitializeExFunction)(void*, uint32_t);
typedef int32_t (*RegisterFunction)(const ZirirGuid*, void*, uint32_t, uint32_t, uint32_t*);
typedef int32_t (*GetClassObjectFunction)(const ZirirGuid*, const ZirirGuid*, void**);
typedef struct { void* queryInterface; void* addRef; uint32_t (*release)(void*); } UnknownMethods;
int main(int argc, char** argv)
{
    static const ZirirGuid effectClass = {0xAA4CE0BA, 0xE016, 0x4FE4, {0xB4, 0x4C, 0x3E, 0x42, 0x08, 0x10, 0x03, 0x00}};
    static const ZirirGuid classFactory = {0x00000001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    static int32_t input[kPreProcFramesPerBlock * kPreProcInputChannels];
    int16_t output[kPreProcFramesPerBlock];
    void* platform = dlopen("libZirirPlatform.so.2", RTLD_NOW);
    void* library = dlopen("libZirirSstPreProc.so.2", RTLD_NOW);
    void* effect = argc > 1 ? dlopen(argv[1], RTLD_NOW) : NULL;
    CoInitializeExFunction coInitializeEx;
    RegisterFunction registerClass;
    GetClassObjectFunction getClassObject;
    PFN_ZirirSstPreProcInitialize initialize;
    PFN_ZirirSstPreProcProcess process;
    PFN_ZirirSstPreProcRelease release;
    PreProcIoRecord record = {input, input, input};
    void* factory = NULL;
    void* instance = NULL;
    uint32_t cookie = 0;
    int block, frame, peak = 0;
    if (!Find(platform, "ZirirCoInitializeEx", &coInitializeEx) ||
        !Find(platform, "ZirirCoRegisterClassObject", &registerClass) ||
        !Find(effect, "DllGetClassObject", &getClassObject) ||
        !Find(library, "ZirirSstPreProcInitialize", &initialize) ||
        !Find(library, "ZirirSstPreProcProcess", &process) ||
        !Find(library, "ZirirSstPreProcRelease", &release))
        return 1;
    if (ZIRIR_FAILED(coInitializeEx(NULL, ZIRIR_COINIT_MULTITHREADED)) ||
        ZIRIR_FAILED(getClassObject(&effectClass, &classFactory, &factory)) ||
        ZIRIR_FAILED(registerClass(&effectClass, factory, ZIRIR_CLSCTX_INPROC_SERVER, ZIRIR_REGCLS_MULTIPLEUSE, &cookie)))
        return 1;
    (*(const UnknownMethods**)factory)->release(factory);
    if (initialize(&instance) != 0) { fprintf(stderr, "ZirirSstPreProcInitialize failed\n"); return 1; }
    for (block = 0; block < 10; ++block) {
        for (frame = 0; frame < kPreProcFramesPerBlock * kPreProcInputChannels; ++frame)
            input[frame] = (int32_t)(1073741823.0 * sin(3.14159265358979 * (block * kPreProcFramesPerBlock + frame / 4) / 8.0));
        if (process(instance, &record, output) != 0) return 1;
    }
    for (frame = 0; frame < kPreProcFramesPerBlock; ++frame) peak = output[frame] > peak ? output[frame] : peak;
    printf("\nprocessed 10 blocks, output peak %d\n", peak);
    release(instance);
    return 0;
}
C
gcc -std=c99 -pedantic -Wall -Wextra -Werror -I"$LIN/include" "$WORK/runtime-host.c" -ldl -lm \
  -o "$WORK/linux-run/runtime-host"
! readelf -d "$WORK/linux-run/runtime-host" | grep 'NEEDED.*Zirir' >/dev/null || fail "the run-time host links a library of ours"
(cd "$WORK/linux-run" && export LD_LIBRARY_PATH=$LIN/lib && check_minimal_host_run "$WORK/linux-run/KORVDll_dump" \
  ./runtime-host "$LIN/lib/zirir-sst-preproc/libZirirReferenceEffect.so")

check "Linux: the packaged libraries export prefixed names only (the library its eight)"
# $1: the library; $2: the pattern every defined dynamic name must match.
check_exports() {
  local names bad
  names=$(nm -D --defined-only "$1" | awk '$2 != "A" { print $3 }')
  [ -n "$names" ] || fail "$1 exports nothing"
  bad=$(printf '%s\n' "$names" | grep -Ev "$2" || true)
  [ -z "$bad" ] || fail "$(basename "$1") exports $(echo $bad)"
}
for lib in "$LIN/lib" "$DEBLIB"; do
  check_exports "$lib/libZirirPlatform.so.$MAJOR" "^Zirir[A-Za-z0-9_]*@@ZIRIR_PLATFORM_($MAJOR|PRIVATE)\$"
  # Exactly the symbols file's names in their nodes: the loader notifications in the private one,
  # and no test hook (the tests' Sleep hook is built into the test builds only).
  cmake -DMODE=linux -DMODULE="$lib/libZirirPlatform.so.$MAJOR" -DNM=nm \
    -DSYMBOLS="$ROOT/debian/libzirirplatform$MAJOR.symbols" -P "$ROOT/tests/CheckExports.cmake" >/dev/null ||
    fail "$lib/libZirirPlatform.so.$MAJOR does not export the names of debian/libzirirplatform$MAJOR.symbols"
  ! nm -D "$lib/libZirirPlatform.so.$MAJOR" | grep -e ZirirSetSleepHook -e ZIRIR_PLATFORM_TEST >/dev/null ||
    fail "the packaged $lib/libZirirPlatform.so.$MAJOR has the tests' Sleep hook"
  check_exports "$lib/libZirirSstPreProc.so.$MAJOR" \
    "^ZirirSstPreProc(ApiVersion|GetVersion|GetSize|Initialize|SetConfig|GetConfig|Process|Release)\$"
  [ "$(nm -D --defined-only "$lib/libZirirSstPreProc.so.$MAJOR" | wc -l)" -eq 8 ] ||
    fail "the library does not export exactly eight names"
  # The effect, a COM server module, exports a server's two entries.
  check_exports "$lib/zirir-sst-preproc/libZirirReferenceEffect.so" "^Dll(GetClassObject|CanUnloadNow)\$"
done

check "Linux: a host that defines every Windows name the platform implements changes nothing"
# Each name the platform exports as ZirirNAME, and the data the Windows headers define, as a
# program of its own might define them: a call of any of them ends the run.
{
  echo '#include <stdio.h>'
  echo '#include <stdlib.h>'
  echo 'static void Trap(const char* name) { fprintf(stderr, "the host'"'"'s own %s was called\n", name); abort(); }'
  nm -D --defined-only "$LIN/lib/libZirirPlatform.so.$MAJOR" |
    sed -n 's/^[0-9a-f]* T Zirir\([A-Za-z0-9_]*\)@@.*/\1/p' |
    while read -r name; do echo "void $name(void) { Trap(\"$name\"); }"; done
  for name in CLSID_MMDeviceEnumerator IID_IUnknown IID_IClassFactory IID_IMMDeviceEnumerator \
    IID_IMMDevice IID_IMMDeviceCollection IID_IPropertyStore PKEY_Device_FriendlyName; do
    echo "const unsigned char $name[20] = {0xA5, 0xA5, 0xA5, 0xA5};"
  done
} >"$WORK/windows-names.c"
grep -q '^void Sleep(void)' "$WORK/windows-names.c" && grep -q '^void CoInitializeEx(void)' "$WORK/windows-names.c" ||
  fail "the platform's exports lack the prefixed Sleep or CoInitializeEx"
gcc -std=c99 -fPIC -c "$WORK/windows-names.c" -o "$WORK/windows-names.o"
gcc -shared "$WORK/windows-names.o" -o "$WORK/libwindows-names.so"
export PKG_CONFIG_PATH=$LIN/lib/pkgconfig
# shellcheck disable=SC2046
gcc -std=c99 -pedantic -Wall -Wextra -Werror -Wl,--export-dynamic "$WORK/minimal-host.c" \
  "$WORK/windows-names.o" $(pkg-config --cflags --libs zirir-sst-preproc) -lm \
  -o "$WORK/minimal-host-windows-names"
unset PKG_CONFIG_PATH
# Output, dumps and texts of one run in its own folder $1 of: $2... ; the texts' times made equal.
run_in() {
  local dir=$1; shift
  mkdir -p "$dir"
  (cd "$dir" && "$@" >stdout.txt 2>stderr.txt) || { cat "$dir/stderr.txt" >&2; fail "$* in $dir"; }
  sed -i 's/KORVDll_[0-9]\{6\}_[0-9]\{6\}_/KORVDll_TIME_/g' "$dir/stdout.txt"
  grep '^\[debugger\]' "$dir/stderr.txt" >"$dir/texts.txt" || true
  rm "$dir/stderr.txt" # the rest is timing
  for dump in "$dir"/KORVDll_dump/*; do mv "$dump" "$dir/${dump##*_[0-9][0-9][0-9][0-9][0-9][0-9]_}"; done
  rmdir "$dir/KORVDll_dump"
}
same_runs() {
  local file
  for file in $(cd "$1" && ls); do
    cmp -s "$1/$file" "$2/$file" || fail "$3: $file differs from the run without the names"
  done
  [ "$(cd "$1" && ls)" = "$(cd "$2" && ls)" ] || fail "$3: the runs left other files"
}
effect=$LIN/lib/zirir-sst-preproc/libZirirReferenceEffect.so
export LD_LIBRARY_PATH=$LIN/lib
run_in "$WORK/names/plain" "$WORK/linux-run/minimal-host" "$effect"
run_in "$WORK/names/defined" "$WORK/minimal-host-windows-names" "$effect"
same_runs "$WORK/names/plain" "$WORK/names/defined" "a host that defines them"
unset LD_LIBRARY_PATH
sox -n -r 16000 -c 4 -b 16 "$WORK/names/tone.wav" synth 1 sine 1000 vol 0.5
run_in "$WORK/names/host" "$LIN/bin/zirir-host" --debug-output ../tone.wav out.wav
run_in "$WORK/names/host-preloaded" env LD_PRELOAD="$WORK/libwindows-names.so" \
  "$LIN/bin/zirir-host" --debug-output ../tone.wav out.wav
same_runs "$WORK/names/host" "$WORK/names/host-preloaded" "zirir-host with them preloaded"
[ -s "$WORK/names/host/texts.txt" ] && [ -s "$WORK/names/host/out.wav" ] || fail "zirir-host's run left no texts or output"
check "the same output, dumps and texts with the names defined by the host or preloaded"

check "Linux: ZIRIR_DRIVE_C puts the dumps where it says, and no longer in the working directory"
mkdir -p "$WORK/drive/work" "$WORK/drive/c"
(cd "$WORK/drive/work" && LD_LIBRARY_PATH=$LIN/lib ZIRIR_DRIVE_C="$WORK/drive/c" \
  check_minimal_host_run "$WORK/drive/c/KORVDll_dump" "$WORK/linux-run/minimal-host" "$effect")
[ -z "$(ls -A "$WORK/drive/work")" ] || fail "the run with ZIRIR_DRIVE_C left $(ls -A "$WORK/drive/work") in its working directory"
rm -rf "$WORK/drive/c/KORVDll_dump"
(cd "$WORK/drive/work" && ZIRIR_DRIVE_C="$WORK/drive/c" "$LIN/bin/zirir-host" "$WORK/names/tone.wav" \
  "$WORK/drive/out.wav" >/dev/null 2>"$WORK/drive/host.log") || { cat "$WORK/drive/host.log"; fail "zirir-host with ZIRIR_DRIVE_C"; }
for dump in $(ls "$WORK/drive/c/KORVDll_dump"); do
  grep -qF "  $WORK/drive/c/KORVDll_dump/$dump (" "$WORK/drive/host.log" ||
    { cat "$WORK/drive/host.log"; fail "zirir-host did not say its dump is $WORK/drive/c/KORVDll_dump/$dump"; }
done
[ "$(ls "$WORK/drive/c/KORVDll_dump" | wc -l)" -eq 2 ] && [ -z "$(ls -A "$WORK/drive/work")" ] ||
  fail "zirir-host's dumps are not the two in ZIRIR_DRIVE_C"
check "zirir-host names the dumps where ZIRIR_DRIVE_C put them"

check "Linux: a CMake project with find_package against the tarball"
cmake -S "$HERE/consumer" -B "$WORK/consumer-linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$LIN" -DZIRIR_EXPECTED_VERSION="$VERSION" >"$WORK/consumer-linux.log" ||
  { cat "$WORK/consumer-linux.log"; fail "consumer configure (Linux)"; }
cmake --build "$WORK/consumer-linux" -j "$JOBS" >>"$WORK/consumer-linux.log" ||
  { cat "$WORK/consumer-linux.log"; fail "consumer build (Linux)"; }
"$WORK/consumer-linux/consumer"

check "Linux: the Debian packages: split as Debian does, >= dependencies, ldconfig by trigger"
# $1: the package, $2: the control field; the field's value.
field() { dpkg-deb -f "$1" "$2"; }
# The paths a package holds (read whole: grep -q would cut dpkg-deb's pipe short).
contents() { dpkg-deb -c "$1" | awk '{ print $6 }'; }
control() { dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2" 2>/dev/null || true; }
for f in "$DEB_RUNTIME" "$DEB_PLATFORM"; do
  lib=$(dpkg-deb -c "$f" | sed -n 's#.* \./usr/lib/[^/]*/\(lib[A-Za-z]*\.so\.[0-9]*\) -> .*#\1#p')
  [ -n "$lib" ] || fail "$(basename "$f") holds no SONAME link"
  # The package is named after the SONAME: libZirirSstPreProc.so.2 in libzirirsstpreproc2.
  name=$(echo "${lib%%.so.*}${lib##*.so.}" | tr 'A-Z' 'a-z')
  [ "$(field "$f" Package)" = "$name" ] || fail "$lib lies in $(field "$f" Package), not $name"
  ! contents "$f" | grep '\.so$' >/dev/null || fail "$(basename "$f") holds an unversioned .so link"
  [ "$(control "$f" triggers | grep -v '^#')" = "activate-noawait ldconfig" ] || fail "$(basename "$f"): no ldconfig trigger"
  [ -z "$(control "$f" postinst)$(control "$f" postrm)" ] || fail "$(basename "$f") has maintainer scripts"
  control "$f" symbols | grep "^$lib " >/dev/null || fail "$(basename "$f") has no symbols file for $lib"
  [ "$(field "$f" Multi-Arch)" = same ] || fail "$(basename "$f") is not Multi-Arch: same"
done
# The library and the effect call the platform's private loader notifications: exactly its build.
[[ "$(field "$DEB_RUNTIME" Depends)" == *"libzirirplatform$MAJOR (= $DEB_VERSION)"* ]] ||
  fail "the library depends on the platform library as: $(field "$DEB_RUNTIME" Depends)"
depends=$(field "$DEB_TOOLS" Depends)
for dep in libc6 libstdc++6 libasound2 libsndfile1 libsoxr0 "libzirirplatform$MAJOR (= $DEB_VERSION)" "libzirirsstpreproc$MAJOR"; do
  [[ "$depends" == *"$dep"* ]] || fail "the tools' Depends lack $dep: $depends"
done
# Programs built against a library need that release or a later one, never exactly one.
for f in "$DEB_RUNTIME" "$DEB_PLATFORM"; do
  control "$f" shlibs | grep "^libZirir[A-Za-z]* $MAJOR $(field "$f" Package) (>= $VERSION)$" >/dev/null ||
    fail "$(basename "$f")'s shlibs: $(control "$f" shlibs)"
done
[[ "$depends" == *"libzirirsstpreproc$MAJOR (>= $DEB_VERSION)"* ]] || fail "the tools need the library as: $depends"
# The reference effect is a plugin: in the module folder, not where the loader looks.
contents "$DEB_TOOLS" | grep -x "\./usr/lib/$MULTIARCH/zirir-sst-preproc/libZirirReferenceEffect.so" >/dev/null ||
  fail "the reference effect is not in the tools' module folder"
for f in "${DEBS[@]}"; do
  doc=./usr/share/doc/$(field "$f" Package)
  for file in copyright changelog.Debian.gz changelog.gz; do
    contents "$f" | grep -x "$doc/$file" >/dev/null || fail "$(basename "$f") lacks $doc/$file"
  done
  ! contents "$f" | grep -E "/(LICENSE|THIRD-PARTY-NOTICES.txt)$" >/dev/null || fail "$(basename "$f") holds a licence file beside its copyright"
done
# The maintainer's address is one setting kept in three files (README.md, "Packages").
maintainer=$(field "$DEB_RUNTIME" Maintainer)
[ "$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Maintainer)" = "$maintainer" ] &&
  grep -qxF "Upstream-Contact: $maintainer" "$ROOT/debian/copyright" ||
  fail "debian/control, debian/changelog and debian/copyright name different maintainers"
head -1 "$DEBROOT/share/doc/libzirirsstpreproc-dev/copyright" | grep '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' >/dev/null ||
  fail "the copyright file is not machine-readable"
grep -q '^License: Expat$' "$DEBROOT/share/doc/libzirirsstpreproc-dev/copyright" || fail "the copyright file does not carry the MIT licence"
zcat "$DEBROOT/share/doc/libzirirsstpreproc-dev/changelog.gz" | cmp -s - "$ROOT/CHANGELOG.md" ||
  fail "the packages' upstream changelog is not CHANGELOG.md"

check "Linux: the Debian binaries are hardened and their debug symbols detached, found by build id"
mkdir -p "$WORK/dbgsym"
for f in "${DEBS[@]}"; do
  dbgsym=$(deb "$(field "$f" Package)-dbgsym")
  [ "$(field "$f" Package)" = libzirirsstpreproc-dev ] && continue
  [ -f "$dbgsym" ] || fail "no $(basename "$dbgsym")"
  dpkg -x "$dbgsym" "$WORK/dbgsym"
done
for elf in "$DEBROOT/bin/zirir-host" "$DEBLIB"/libZirir*.so.*.*.* "$DEBLIB/zirir-sst-preproc/libZirirReferenceEffect.so"; do
  [ -f "$elf" ] || fail "no $elf"
  id=$(readelf -n "$elf" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  [ -n "$id" ] || fail "$elf has no build id"
  debug=$WORK/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || fail "no detached debug symbols for $elf (build id $id)"
  readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null || fail "$debug holds no debug information"
  ! readelf -S "$elf" | grep '\.debug_info' >/dev/null || fail "$elf is not stripped"
  readelf -d "$elf" | grep 'FLAGS.*NOW' >/dev/null || fail "$elf is not bound at start (-z now)"
  readelf -lW "$elf" 2>/dev/null | grep GNU_RELRO >/dev/null || fail "$elf has no read-only relocations (-z relro)"
  # Installed where the loader looks by default: a runpath would only repeat that search.
  ! readelf -d "$elf" | grep -E '\((RUNPATH|RPATH)\)' >/dev/null || fail "$elf has a runpath: $(readelf -d "$elf" | grep PATH)"
done
# The tarball's binaries, unpacked anywhere, find each other by their runpaths.
for elf in "$LIN/bin/zirir-host" "$LIN/lib/libZirirSstPreProc.so.$MAJOR" "$LIN/lib/zirir-sst-preproc/libZirirReferenceEffect.so"; do
  readelf -d "$elf" | grep '(RUNPATH).*\$ORIGIN' >/dev/null || fail "$elf has no runpath from its own folder"
done
# Fortified calls in what calls the C library's checked functions.
for elf in "$DEBROOT/bin/zirir-host" "$DEBLIB/libZirirPlatform.so.$MAJOR"; do
  nm -D "$elf" | grep '__[a-z]*_chk@' >/dev/null || fail "$elf calls no fortified function"
done

check "Linux: what runs from the Debian packages' unpacked root"
mkdir -p "$WORK/deb-run"
export PKG_CONFIG_PATH=$DEBLIB/pkgconfig
# shellcheck disable=SC2046
gcc -std=c99 -pedantic -Wall -Wextra -Werror "$WORK/minimal-host.c" \
  $(pkg-config --cflags --libs zirir-sst-preproc) -lm -o "$WORK/deb-run/minimal-host"
unset PKG_CONFIG_PATH
(cd "$WORK/deb-run" && export LD_LIBRARY_PATH=$DEBLIB && check_minimal_host_run "$WORK/deb-run/KORVDll_dump" \
  ./minimal-host "$DEBLIB/zirir-sst-preproc/libZirirReferenceEffect.so")
# The host finds its library and the reference effect from its own folder; the loader finds the
# platform library it links where an installed system has it, in its default search path.
export LD_LIBRARY_PATH=$DEBLIB
sox -n -r 16000 -c 4 -b 16 "$WORK/deb-run/tone.wav" synth 1 sine 1000 vol 0.5
(cd "$WORK/deb-run" && rm -rf KORVDll_dump &&
  "$DEBROOT/bin/zirir-host" tone.wav out.wav >/dev/null 2>"$WORK/host.log") ||
  { cat "$WORK/host.log"; fail "the .deb's zirir-host"; }
[ "$(soxi -s "$WORK/deb-run/out.wav")" -eq 16000 ] || fail "the .deb's zirir-host wrote $(soxi -s "$WORK/deb-run/out.wav") frames"
check "the .deb's zirir-host processed one second"
man=$(zcat "$DEBROOT/share/man/man1/zirir-host.1.gz")
for command in "" capture devices convert-dump batch; do
  # shellcheck disable=SC2086
  for option in $("$DEBROOT/bin/zirir-host" $command --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    [[ "$man" == *"${option//-/\\-}"* ]] || fail "zirir-host.1 does not describe ${command:+$command }$option"
  done
done
cmp -s <(zcat "$DEBROOT/share/man/man1/zirir-host.1.gz") "$LIN/share/man/man1/zirir-host.1" ||
  fail "the tarball's manual page is not the .deb's"
check "the manual page describes every option of every command"
[ "$("$DEBROOT/bin/zirir-host" --version)" = "zirir-host $VERSION" ] || fail "the .deb's zirir-host --version"
unset LD_LIBRARY_PATH
[ "$("$LIN/bin/zirir-host" --version)" = "zirir-host $VERSION" ] || fail "the tarball's zirir-host --version"

"$HERE/install-cycle.sh" "$PACKAGES"

if [ -z "${WINEPREFIX:-}" ]; then
  own_wine=1
  export WINEPREFIX WINEDEBUG=-all
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zirir-wine.XXXXXX")
  "$WINE" wineboot --init >/dev/null 2>&1
  wineserver -w
  wineserver -p
  "$WINE" cmd /c exit </dev/null >/dev/null 2>&1
fi

check "Windows: the zip's zirir-host.exe --version, under Wine"
shown=$("$WINE" "$WIN/bin/zirir-host.exe" --version | tr -d '\r')
[ "$shown" = "zirir-host $VERSION" ] || fail "zirir-host.exe --version: $shown"

check "Windows: the minimal host built with MinGW against the zip, run under Wine"
mkdir -p "$WORK/win-run"
x86_64-w64-mingw32-gcc-posix -std=c99 -pedantic -Wall -Wextra -Werror -I"$WIN/include" "$WORK/minimal-host.c" \
  -L"$WIN/lib" -lZirirSstPreProc -lole32 -o "$WORK/win-run/minimal-host.exe"
cp "$WIN"/bin/*.dll "$WORK/win-run/"
(cd "$WORK/win-run" && check_minimal_host_run "$WINEPREFIX/drive_c/KORVDll_dump" \
  "$WINE" ./minimal-host.exe ZirirReferenceEffect.dll)
check "Windows: the C++ host built with MinGW against the zip, run under Wine"
x86_64-w64-mingw32-g++-posix -std=c++17 -pedantic -Wall -Wextra -Werror -static -I"$WIN/include" \
  "$WORK/minimal-host.cpp" -L"$WIN/lib" -lZirirSstPreProc -lole32 -o "$WORK/win-run/minimal-host-cpp.exe"
(cd "$WORK/win-run" && check_minimal_host_run "$WINEPREFIX/drive_c/KORVDll_dump" \
  "$WINE" ./minimal-host-cpp.exe ZirirReferenceEffect.dll)

check "Windows: a CMake project built with clang-cl and lld-link, MSVC's stand-ins, against the zip"
clang_cl=$(command -v clang-cl || command -v clang-cl-14) || fail "no clang-cl"
cmake -S "$HERE/consumer-msvc" -B "$WORK/consumer-msvc" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$clang_cl" \
  -DCMAKE_LINKER="$(command -v lld-link)" -DCMAKE_AR="$(command -v llvm-lib)" \
  -DCMAKE_MT="$(command -v llvm-mt)" -DCMAKE_RC_COMPILER="$(command -v llvm-rc)" \
  -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY "-DCMAKE_C_FLAGS=/clang:-ffreestanding /GS-" \
  -DCMAKE_C_STANDARD_LIBRARIES= -DCMAKE_PREFIX_PATH="$WIN" -DZIRIR_EXPECTED_VERSION="$VERSION" \
  >"$WORK/consumer-msvc.log" 2>&1 || { cat "$WORK/consumer-msvc.log"; fail "consumer configure (clang-cl)"; }
cmake --build "$WORK/consumer-msvc" >>"$WORK/consumer-msvc.log" 2>&1 ||
  { cat "$WORK/consumer-msvc.log"; fail "consumer build (clang-cl)"; }
cp "$WIN/bin/ZirirSstPreProc.dll" "$WORK/consumer-msvc/"
rc=0
(cd "$WORK/consumer-msvc" && "$WINE" ./entry.exe) || rc=$?
[ "$rc" -eq 42 ] || fail "the program linked with ZirirSstPreProc.lib exited with $rc, not 42"

check "Windows: a CMake project with find_package against the zip (MinGW), run under Wine"
cmake -S "$HERE/consumer" -B "$WORK/consumer-windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix \
  -DCMAKE_EXE_LINKER_FLAGS=-static -DCMAKE_PREFIX_PATH="$WIN" \
  -DZIRIR_EXPECTED_VERSION="$VERSION" >"$WORK/consumer-windows.log" ||
  { cat "$WORK/consumer-windows.log"; fail "consumer configure (Windows)"; }
cmake --build "$WORK/consumer-windows" -j "$JOBS" >>"$WORK/consumer-windows.log" ||
  { cat "$WORK/consumer-windows.log"; fail "consumer build (Windows)"; }
cp "$WIN/bin/ZirirSstPreProc.dll" "$WORK/consumer-windows/"
(cd "$WORK/consumer-windows" && "$WINE" ./consumer.exe)

echo "== every package checked from outside"
