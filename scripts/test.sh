#!/usr/bin/env bash
# The whole test suite: the sources as clang-format writes them, then a normal build and an
# ASan+UBSan build, each run through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/format.sh
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$(nproc)")
scripts/build.sh build-asan -DPNGFILTER_SANITIZE=ON -DPNGFILTER_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$(nproc)")
