#!/usr/bin/env bash
# Win32: pngfilter.dll, hostutil.dll, hostfmt.dll, pnghost.exe and the module's test programs
# cross-built with mingw-w64 into build-win32/, the DLL's exports and imports checked, and the
# tests run under Wine (ctest runs them through it), then the row-for-row comparison of the Win32
# module with the x86-64 one and the byte-for-byte one of pnghost.exe's outputs with pnghost's.
#   scripts/win32.sh [--no-tests]      (PNGFILTER_JOBS=N: build and test with N jobs)
# Idempotent: packages, the libraries built from source and a configured tree are reused. One
# line per step; the tools' output goes to a log (build-win32/setup.log), shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
runTests=1; [ "${1:-}" = --no-tests ] && runTests=0
dir=build-win32
mkdir -p "$dir"
log=$dir/setup.log
: >"$log"
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8; jobs=${PNGFILTER_JOBS:-$jobs}

tag=win32
source scripts/packages.sh
fail() { echo "win32: $*" >&2; exit 1; }

# ---- Packages: the cross compilers, Wine (32-bit), zlib for mingw, googletest's source, ------
# nlohmann's JSON (headers, for pnghost)
packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev wine wine32:i386
          googletest cmake dpkg-dev make nlohmann-json3-dev)
need_packages --i386 " (wine32)" "${packages[@]}"

# ---- expat, libpng, libdeflate: Debian has no mingw build of them; built static from ---------
# Debian's own sources (libpng with Debian's patches, its security fixes among them)
deps=$PWD/$dir/deps
sourcesListed=0
listSources() {
  [ "$sourcesListed" -eq 0 ] || return 0
  sourcesListed=1
  if ! grep -rqs "^Types:.*deb-src" /etc/apt/sources.list.d/ &&
     ! grep -rqs "^deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    src=/etc/apt/sources.list.d/debian.sources
    [ -f "$src" ] || fail "no $src to take the mirror for a deb-src entry from"
    step "adding a deb-src entry for the package mirror" $sudo sh -c \
      "sed 's/^Types: deb\$/Types: deb-src/' '$src' >/etc/apt/sources.list.d/debian-src.sources"
    step "updating the package lists (sources)" $sudo apt-get -o DPkg::Lock::Timeout=900 update
  fi
}
# fetchSource PACKAGE NAME [dpkg-source options]: Debian's source of PACKAGE in $deps/src/NAME.
fetchSource() {
  local package=$1 name=$2; shift 2
  listSources
  mkdir -p "$deps/src"
  rm -rf "$deps/src/$name" "$deps/src/$name-build" "$deps/src/${package}_"*
  step "fetching Debian's $package source" sh -c "cd '$deps/src' && \
    apt-get source --download-only $package && dpkg-source -x $* ${package}_*.dsc $name"
}
toolchain=$PWD/cmake/toolchain-mingw-i686.cmake
if [ ! -f "$deps/expat/lib/libexpat.a" ]; then
  fetchSource expat expat --skip-patches
  step "building expat for i686-w64-mingw32 (static)" sh -c "
    cmake -S '$deps/src/expat/expat' -B '$deps/src/expat-build' \
      -DCMAKE_TOOLCHAIN_FILE='$toolchain' -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX='$deps/expat' -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
      -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
      -DEXPAT_BUILD_PKGCONFIG=OFF -DEXPAT_MSVC_STATIC_CRT=OFF &&
    cmake --build '$deps/src/expat-build' -j$jobs && cmake --install '$deps/src/expat-build'"
  [ -f "$deps/expat/lib/libexpat.a" ] || fail "expat's build left no $deps/expat/lib/libexpat.a"
else
  echo "win32: expat for mingw is built ($deps/expat)"
fi
# libpng, for pnghost.exe's PNG output, over the mingw zlib.
if [ ! -f "$deps/libpng/lib/libpng16.a" ]; then
  fetchSource libpng1.6 libpng
  step "building libpng for i686-w64-mingw32 (static)" sh -c "
    cmake -S '$deps/src/libpng' -B '$deps/src/libpng-build' \
      -DCMAKE_TOOLCHAIN_FILE='$toolchain' -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX='$deps/libpng' -DPNG_SHARED=OFF -DPNG_STATIC=ON \
      -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON &&
    cmake --build '$deps/src/libpng-build' -j$jobs && cmake --install '$deps/src/libpng-build'"
  [ -f "$deps/libpng/lib/libpng16.a" ] || fail "libpng's build left no $deps/libpng/lib/libpng16.a"
else
  echo "win32: libpng for mingw is built ($deps/libpng)"
fi
# libdeflate, for the streams' checksums as on Linux (its own Makefile knows mingw).
if [ ! -f "$deps/libdeflate/lib/libdeflatestatic.lib" ]; then
  fetchSource libdeflate libdeflate
  step "building libdeflate for i686-w64-mingw32 (static)" sh -c "
    make -C '$deps/src/libdeflate' -j$jobs CC=i686-w64-mingw32-gcc AR=i686-w64-mingw32-ar \
      libdeflatestatic.lib &&
    mkdir -p '$deps/libdeflate/lib' '$deps/libdeflate/include' &&
    cp '$deps/src/libdeflate/libdeflatestatic.lib' '$deps/libdeflate/lib/' &&
    cp '$deps/src/libdeflate/libdeflate.h' '$deps/libdeflate/include/'"
else
  echo "win32: libdeflate for mingw is built ($deps/libdeflate)"
fi
# nlohmann's JSON headers from a folder of their own: /usr/include would bring glibc's.
mkdir -p "$deps/json/include"
ln -sfn /usr/include/nlohmann "$deps/json/include/nlohmann"

# ---- The build ---------------------------------------------------------------------------
# Wine in a prefix of the tree's own, quiet, 32-bit, without a display.
export WINEPREFIX=${WINEPREFIX:-$PWD/$dir/wineprefix} WINEDEBUG=-all WINEARCH=win32 DISPLAY=
if [ ! -d "$WINEPREFIX" ]; then
  step "creating the Wine prefix" wineboot --init
  wineserver -w  # until wineboot's server has gone: a client connecting as it exits is reset
fi
# One server for the whole run, rather than one started and stopped around each test program,
# and Wine's own processes started now, outside ctest: a service started by the first test
# program would inherit ctest's pipe and keep it waiting for the end of the output.
wineserver -p 2>/dev/null || true  # one may be running already (an earlier run, by hand)
trap 'wineserver -k 2>/dev/null || true' EXIT
step "starting Wine's services" wineboot
step "configuring $dir" cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPNGFILTER_WERROR=ON -DPNGFILTER_BENCH=OFF \
  -DCMAKE_PREFIX_PATH="$deps/expat" -DEXPAT_LIBRARY="$deps/expat/lib/libexpat.a" \
  -DEXPAT_INCLUDE_DIR="$deps/expat/include" -DEXPAT_STATIC_LIBRARY="$deps/expat/lib/libexpat.a" \
  -DPNG_INCLUDE_DIR="$deps/libpng/include" -DPNG_STATIC_LIBRARY="$deps/libpng/lib/libpng16.a" \
  -DLIBDEFLATE_INCLUDE_DIRS="$deps/libdeflate/include" \
  -DLIBDEFLATE_STATIC_LIBRARY="$deps/libdeflate/lib/libdeflatestatic.lib" \
  -DNLOHMANN_JSON_INCLUDE_DIR="$deps/json/include"
step "building $dir" cmake --build "$dir" -j"$jobs"

# ---- The DLL's boundary: exactly the 21 names, imports from the host libraries and Windows ----
dll=$dir/pngfilter.dll
objdump=i686-w64-mingw32-objdump
$objdump -f "$dll" | grep -q "file format pei-i386" || fail "$dll is not a PE32 i386 DLL"
want="SODummy VwAllocProc VwDoSpecial VwFreeProc VwGetData VwGetInfo VwGetRtns VwGetSectionData
VwLocalDown VwLocalUp VwSetData VwSetSectionData VwSetSoRtn VwSetUser VwStreamClose VwStreamOpen
VwStreamRead VwStreamReadRecord VwStreamSection VwStreamSeek VwStreamTell"
# The export table's rows: "[ n] +base[ n] NAME" (ordinal, hint, name) after "[Ordinal/Name Pointer]".
exports=$($objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^\s*\[\s*[0-9]*\] \(.*\)$/\1/p' | sort)
[ "$exports" = "$(echo $want | tr ' ' '\n' | sort)" ] ||
  fail "$dll exports $(echo $exports | wc -w) names, not the 21: $(echo $exports)"
# SODummy's four names share one address: 21 names, 18 addresses.
addresses=$($objdump -p "$dll" | sed -n 's/^\s*\[\s*[0-9]*\] +base\[\s*[0-9]*\] \([0-9a-f]*\) Export RVA$/\1/p' |
            sort -u | wc -l)
[ "$addresses" -eq 18 ] || fail "$dll's 21 names are at $addresses addresses, not 18"
imports=$($objdump -p "$dll" | sed -n 's/^\s*DLL Name: \(.*\)$/\1/p' | tr 'A-Z' 'a-z' | sort -u)
for i in $imports; do
  case $i in
    hostutil.dll|hostfmt.dll|kernel32.dll|msvcrt.dll) ;;
    *) fail "$dll imports $i (only hostutil.dll, hostfmt.dll, KERNEL32 and msvcrt may be)" ;;
  esac
done
echo "$imports" | grep -qx hostutil.dll || fail "$dll does not import from hostutil.dll"
echo "$imports" | grep -qx hostfmt.dll || fail "$dll does not import from hostfmt.dll"
echo "win32: $dll exports the 21 names ($addresses addresses); imports: $(echo $imports)"
# pnghost.exe loads the module itself (LoadLibrary): it imports Windows' DLLs only.
exe=$dir/pnghost.exe
$objdump -f "$exe" | grep -q "file format pei-i386" || fail "$exe is not a PE32 i386 program"
exeImports=$($objdump -p "$exe" | sed -n 's/^\s*DLL Name: \(.*\)$/\1/p' | tr 'A-Z' 'a-z' | sort -u)
for i in $exeImports; do
  case $i in
    kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll) ;;
    *) fail "$exe imports $i (a DLL of its own or of the runtime, not linked in)" ;;
  esac
done
echo "win32: $exe imports: $(echo $exeImports)"

# ---- The zip: the three DLLs and pnghost.exe (stripped), the header, their SHA-256 sums ------
scripts/win32-zip.sh "$dir"
[ "$runTests" -eq 1 ] || exit 0

# ---- The tests under Wine -----------------------------------------------------------------
echo "win32: running the tests under Wine"
# A test that fails is run once more: on a loaded machine Wine itself now and then ends a
# process that passes alone and in every other run. Each retry is named, never hidden.
(cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900 --repeat until-pass:2) \
  >"$dir/ctest.log" 2>&1 || {
  grep -E "tests passed|Failed|\*\*\*" "$dir/ctest.log" | sed 's/^/    /' >&2
  fail "tests failed; the log: $dir/ctest.log"
}
grep -E "\*\*\*(Failed|Exception)|SEGFAULT" "$dir/ctest.log" | sed 's/^ *[0-9/]* *Test *#[0-9]*: */win32: passed when run again: /;s/ \.\.\..*//' || true
grep -E "tests passed" "$dir/ctest.log" | sed 's/^/win32: /'
scripts/compare-rows.sh win32 wine "$dir/row_trace.exe"
scripts/compare-pnghost.sh win32 wine "$dir/pnghost.exe"
