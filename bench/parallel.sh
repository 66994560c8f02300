#!/usr/bin/env bash
# The parallel inflate's benchmark: writes 16, 64 and 144 MP noisy and filtered photographs
# (make-photo, kept in DIR), then
#   1. in process: pngbench-parallel, the stream on 1, 2, 4, 8 threads against the
#      single-thread inflate floors of zlib, ISA-L and libdeflate;
#   2. whole processes: `pnghost convert --threads N` to PPM against the Wuffs converter (to
#      PAM, the same pixels), median wall time of REPS runs and peak resident memory.
#   bench/parallel.sh [BUILD_DIR] [DIR] [REPS]
# Outputs go to /dev/shm (memory), so the disk does not set the times.
set -euo pipefail
build=${1:-build}
dir=${2:-/tmp/pngbench-parallel}
reps=${3:-5}
mkdir -p "$dir"
files=()
for mp in 16:4000 64:8000 144:12000; do
  for kind in noisy filtered; do
    f="$dir/photo${mp%%:*}-$kind.png"
    [ -s "$f" ] || "$build/bench/make-photo" "${mp#*:}" "${mp#*:}" "$kind" "$f"
    files+=("$f")
  done
done
echo "## In process: median ms (pngbench-parallel --reps $reps)"
"$build/bench/pngbench-parallel" --reps "$reps" "${files[@]}"

out=/dev/shm/pngbench-parallel.$$
trap 'rm -f "$out".*' EXIT
# Median wall seconds and the largest peak RSS (MiB) of REPS runs of a command.
measure() {
  local times=() peak=0
  for _ in $(seq "$reps"); do
    local t0 t1 kib
    t0=$(date +%s.%N)
    "$build/bench/peak-rss" "$out.rss" "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
    kib=$(cut -d' ' -f1 "$out.rss")
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((reps + 1) / 2))p")
  printf '%.3f %.0f' "$median" "$(echo "$peak / 1024" | bc -l)"
}
echo
echo "## Whole processes: median s of $reps runs (peak MiB); x = Wuffs s / pnghost s"
printf '| file | wuffs | pnghost 1 | pnghost 2 | pnghost 4 | pnghost 8 | 8 vs 1 | 8 vs wuffs |\n'
printf '|---|---:|---:|---:|---:|---:|---:|---:|\n'
pnghost=$(command -v "$build/pnghost")
for f in "${files[@]}"; do
  read -r ws wm <<<"$(measure "$build/bench/convert-wuffs" "$f" "$out.pam")"
  row="| $(basename "$f") | $ws ($wm) |"
  s1=0
  s8=0
  for t in 1 2 4 8; do
    read -r s m <<<"$(measure "$pnghost" convert "$f" "$out.ppm" --format ppm --force --threads "$t")"
    row="$row $s ($m) |"
    [ "$t" = 1 ] && s1=$s
    [ "$t" = 8 ] && s8=$s
  done
  printf '%s %.2f | %.2f |\n' "$row" "$(echo "$s1 / $s8" | bc -l)" "$(echo "$ws / $s8" | bc -l)"
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
