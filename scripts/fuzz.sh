#!/usr/bin/env bash
# CI's fuzz step: every fuzz target for a bounded time (FUZZ_SECONDS, default 60 each).
set -euo pipefail
cd "$(dirname "$0")/.."
exec fuzz/run.sh "$@"
