#!/usr/bin/env bash
# The whole test suite: the sources as clang-format writes them, then a normal build and an
# ASan+UBSan build, each run through CTest, then a ThreadSanitizer tree for the tests that run
# documents on several threads (batch, the viewer, cycles on threads, option sets, the parallel
# inflate).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/format.sh
# Functions over 80 lines without a reason above them, listed; --warn until the viewer's last
# ones are split, then a failure.
scripts/long_functions.py tools platform bench
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$(nproc)")
scripts/build.sh build-asan -DPNGFILTER_SANITIZE=ON -DPNGFILTER_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$(nproc)")
# Only what those tests need is built; the HTTP library's own copies are not ours to judge
# (tests/tsan.supp).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPNGFILTER_WERROR=ON \
  -DPNGFILTER_SANITIZE=thread -DPNGFILTER_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$(nproc)" --target pnghost pnghost-view session_test pnghost_test \
  view_api_test view_catalog_test options_test parallel_inflate_test
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/../tests/tsan.supp" \
  ctest --output-on-failure -j"$(nproc)" \
  -R '^(PnghostTest[.]Batch|ViewApiTest[.](Concurrent|TilesAfterRestores)|ViewCatalogTest[.]|ViewCommandTest[.]Interrupt|OneOutcomeOneTextTest[.]|CycleTest[.]|Options[.]SetsAreSafeAcrossThreads|ParallelInflate[.])')
