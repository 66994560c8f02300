#!/usr/bin/env bash
# Configures and builds one development tree, warnings as errors:
#   scripts/build.sh [DIR] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPNGFILTER_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
