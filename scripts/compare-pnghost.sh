#!/usr/bin/env bash
# pnghost on another platform against x86-64's: for every PngSuite file and the bench files, the
# standard output, standard error and exit status of `info --json` and `trace`, and what
# `convert` writes to .png and .pam (with its messages and status), must equal those of the
# x86-64 tree's pnghost (build/) byte for byte, the module's path aside. Then one `batch`
# conversion of them all, to PNG, with its report.
#   scripts/compare-pnghost.sh LABEL COMMAND...   (COMMAND runs the target's pnghost)
# PNGFILTER_JOBS=N: N files at a time (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
label=$1; shift
ref=build
if [ ! -f "$ref/CMakeCache.txt" ]; then
  scripts/setup.sh  # the x86-64 tree's packages, on a machine that has built nothing else yet
  cmake -S . -B "$ref" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPNGFILTER_WERROR=ON >/dev/null
fi
cmake --build "$ref" --target pnghost -j"${PNGFILTER_JOBS:-2}" >/dev/null
corpus=${CORPUS_DIR:-../shared/corpus}
files=(tests/data/pngsuite/*.png)
[ -d "$corpus/bench" ] && files+=("$corpus"/bench/*.png)
work=$ref/pnghost-compare-$label
rm -rf "$work" && mkdir -p "$work/x86-64" "$work/$label"

# runOne SIDE COMMAND... N FILE: the four runs of one file, their outputs in $work/SIDE/N.*; the
# module's path and the output folder, which differ by platform and tree, become MODULE and OUT.
runOne() {
  local side=$1 n=${*: -2:1} file=${*: -1}
  local cmd=("${@:2:$#-3}") out=$work/$side/$n what rc
  for what in info trace; do
    local args=("$what")
    [ "$what" = info ] && args+=(--json)
    rc=0
    "${cmd[@]}" "${args[@]}" "$file" >"$out.$what.out" 2>"$out.$what.err" || rc=$?
    echo "$rc" >"$out.$what.rc"
  done
  for what in png pam; do
    rc=0
    "${cmd[@]}" convert "$file" "$out.$what" >"$out.convert-$what.out" 2>"$out.convert-$what.err" ||
      rc=$?
    echo "$rc" >"$out.convert-$what.rc"
  done
  sed -i -E "s#[^ ,\"]*(libpngfilter\\.so|pngfilter\\.dll)#MODULE#g; s#$work/$side/#OUT/#g" \
    "$out".*.out "$out".*.err
}
export -f runOne
export work
# runAll SIDE COMMAND...: every file, PNGFILTER_JOBS at a time, then one batch conversion.
runAll() {
  local side=$1; shift
  for i in "${!files[@]}"; do printf '%s\0%s\0' "$i" "${files[$i]}"; done |
    xargs -0 -n2 -P"${PNGFILTER_JOBS:-2}" bash -c 'runOne "$@"' _ "$side" "$@"
  local rc=0
  mkdir -p "$work/$side/batch"
  "$@" batch --jobs 1 --format png --out-dir "$work/$side/batch" --report "$work/$side/batch.json" \
    "${files[@]}" >"$work/$side/batch.out" 2>"$work/$side/batch.err" || rc=$?
  echo "$rc" >"$work/$side/batch.rc"
  # The summary's time, rate and threads and the report's times are the machine's.
  sed -i -E 's/ in [0-9.]+ s \([0-9.]+ [KMG]?i?B\/s\)//' "$work/$side/batch.err"
  sed -i -E "s/\"ms\":[0-9.]+/\"ms\":0/g; s#$work/$side/#OUT/#g" "$work/$side/batch".*
}
start=$(date +%s)
runAll x86-64 "$ref/pnghost"
runAll "$label" "$@"
if ! diff -r "$work/x86-64" "$work/$label" >"$work.diff"; then
  echo "$label: pnghost's outputs differ from x86-64's (diff -r $work/x86-64 $work/$label):" >&2
  head -20 "$work.diff" | sed 's/^/    /' >&2
  exit 1
fi
echo "$label: pnghost info --json, trace and convert (.png, .pam) of ${#files[@]} files, and a" \
  "batch conversion: $(find "$work/$label" -type f | wc -l) outputs identical to x86-64's" \
  "($(( $(date +%s) - start )) s)"
