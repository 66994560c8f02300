#!/usr/bin/env bash
# valgrind memcheck over the corpus: pnghost info and convert on every PngSuite file and, where
# ../shared/corpus (or $CORPUS_DIR) is there, every bench image, through the module and the
# platform. Fails on any memcheck error or leak. Usage: scripts/valgrind.sh [BUILD]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corpus=${CORPUS_DIR:-../shared/corpus}
[ -d "$corpus/bench" ] || echo "valgrind: no bench images at $corpus/bench, PngSuite only"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
count=0
for f in tests/data/pngsuite/*.png "$corpus"/bench/*.png; do
  [ -f "$f" ] || continue
  count=$((count + 1))
  for cmd in "info $f" "convert $f $out/x.pam --force"; do
    valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
      "$build/pnghost" $cmd >/dev/null 2>"$out/log"
    if [ $? -eq 99 ]; then
      failed=$((failed + 1))
      echo "memcheck: pnghost $cmd"; sed 's/^/    /' "$out/log" | head -20
    fi
  done
done
echo "valgrind memcheck: $count files, $failed failing runs"
[ "$failed" -eq 0 ]
