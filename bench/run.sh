#!/usr/bin/env bash
# make bench: the full table (a few minutes).
set -euo pipefail
build="${1:-build}"
"$build/bench/mirto-bench" --build "$build"
# The service against the same register driven directly, when it was built.
if [ -x "$build/mirtod" ]; then
  python3 "$(dirname "$0")/mirtod_bench.py" "$build" --memory-commands "${MIRTOD_BENCH_COMMANDS:-100000}"
fi
