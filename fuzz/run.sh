#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan, LeakSanitizer) in their own tree and
# runs each for a bounded time; fails on any crash, leak, timeout or broken rule. Warnings do
# not fail this build: the normal (gcc, -Werror) build owns them; this one hunts faults.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   which targets (default "pipeline text idat")
#   FUZZ_BUILD_DIR the build tree (default build-fuzz)
#   FUZZ_JOBS      build parallelism (default 8)
# An input that fails is copied to fuzz/regressions/<target>/, which the tests replay.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-pipeline text idat}
jobs=${FUZZ_JOBS:-8}
pngsuite=$root/tests/data/pngsuite

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DPNGFILTER_FUZZ=ON -DPNGFILTER_SANITIZE=ON -DPNGFILTER_TESTS=OFF -DPNGFILTER_BENCH=OFF \
      -DPNGFILTER_WERROR=OFF \
      >/dev/null
build_targets=()
for t in $targets; do build_targets+=("fuzz_$t"); done
cmake --build "$build" --target "${build_targets[@]}" -j"$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

max_len_of() {
  case $1 in
    pipeline) echo 16384 ;;
    text) echo 8192 ;;
    idat) echo 8192 ;;
  esac
}

failed=()
for t in $targets; do
  exe=$build/fuzz/fuzz_$t
  work=$build/fuzz-work/$t
  mkdir -p "$work/corpus" "$work/artifacts"
  # Seeds: the committed corpus, earlier findings, and for the pipeline PngSuite.
  cp -n "$root/fuzz/corpus/$t/"* "$work/corpus/" 2>/dev/null || true
  cp -n "$root/fuzz/regressions/$t/"* "$work/corpus/" 2>/dev/null || true
  if [ "$t" = pipeline ]; then
    cp -n "$pngsuite/"*.png "$work/corpus/" 2>/dev/null || true
  fi
  echo "== fuzz_$t for ${seconds}s"
  status=0
  "$exe" "$work/corpus" -max_total_time="$seconds" -max_len="$(max_len_of "$t")" \
         -timeout=10 -rss_limit_mb=2048 -dict="$root/fuzz/png.dict" \
         -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
         >"$work/log" 2>&1 || status=$?
  grep -E "^(stat::|Done|#[0-9]+ +DONE)" "$work/log" | sed "s/^/   /" || true
  grep -E "cov: " "$work/log" | tail -1 | sed "s/^/   last: /" || true
  if [ "$status" -ne 0 ]; then
    echo "!! fuzz_$t failed (exit $status); log: $work/log"
    grep -E "==fuzz fault==|ERROR: |SUMMARY: " "$work/log" | head -5 | sed "s/^/   /" || true
    mkdir -p "$root/fuzz/regressions/$t"
    for a in "$work/artifacts/"*; do
      [ -f "$a" ] || continue
      cp "$a" "$root/fuzz/regressions/$t/$(basename "$a")"
      echo "   saved fuzz/regressions/$t/$(basename "$a")"
    done
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed: $targets (${seconds}s each)"
