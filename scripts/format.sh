#!/usr/bin/env bash
# Checks that every C and C++ source is as clang-format (.clang-format) writes it:
#   scripts/format.sh          check, and name the files that are not
#   scripts/format.sh --fix    rewrite them
set -euo pipefail
cd "$(dirname "$0")/.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format: not a git checkout, nothing checked"
  exit 0
fi
mode=(--dry-run --Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format "${mode[@]}"
echo "format: every source as clang-format writes it"
