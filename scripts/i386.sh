#!/usr/bin/env bash
# i386 Linux: the module, the host platform, pnghost and the test suites built with -m32 into
# build-i386/ (Debian's :i386 packages), every test run there, then the row-for-row comparison of
# the i386 module with the x86-64 one (tests/data/pngsuite and large generated files) and the
# byte-for-byte one of pnghost's outputs.
#   scripts/i386.sh [--no-tests]      (PNGFILTER_JOBS=N: build and test with N jobs)
# Idempotent: packages already installed and a configured tree are reused. One line per step;
# apt's output goes to a log (build-i386/setup.log), shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
runTests=1; [ "${1:-}" = --no-tests ] && runTests=0
dir=build-i386
mkdir -p "$dir"
log=$dir/setup.log
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8; jobs=${PNGFILTER_JOBS:-$jobs}

tag=i386
source scripts/packages.sh

# ISA-L has no i386 package: the streams inflate with zlib there, as on any system without it.
packages=(gcc-multilib g++-multilib cmake pkg-config zlib1g-dev:i386 libexpat1-dev:i386
          libpng-dev:i386 libgtest-dev:i386 libdeflate-dev:i386 libcpp-httplib-dev:i386
          libmicrohttpd-dev:i386 libjpeg62-turbo-dev:i386 nlohmann-json3-dev)
need_packages --i386 "" "${packages[@]}"

step "configuring $dir" cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPNGFILTER_WERROR=ON -DPNGFILTER_BENCH=OFF
step "building $dir" cmake --build "$dir" -j"$jobs"
file "$dir/libpngfilter.so" | grep -q "ELF 32-bit LSB shared object, Intel 80386" ||
  { echo "i386: $dir/libpngfilter.so is not an i386 shared object" >&2; exit 1; }
[ "$runTests" -eq 1 ] || exit 0

echo "i386: running the tests"
(cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900) >"$dir/ctest.log" 2>&1 || {
  grep -E "tests passed|Failed|\*\*\*" "$dir/ctest.log" | sed 's/^/    /' >&2
  echo "i386: tests failed; the log: $dir/ctest.log" >&2
  exit 1
}
grep -E "tests passed" "$dir/ctest.log" | sed 's/^/i386: /'
scripts/compare-rows.sh i386 "$dir/row_trace"
scripts/compare-pnghost.sh i386 "$dir/pnghost"
