#!/usr/bin/env bash
# make bench: the full table, about five minutes. Each row is printed as soon as it is measured;
# a row that misses its goal is marked MISSED and makes the command fail (exit status 1).
set -euo pipefail
build="${1:-build}"
echo "mirto-bench: about five minutes; each row appears as it is measured." >&2
"$build/bench/mirto-bench" --build "$build"
# The service against the same register driven directly, when it was built.
if [ -x "$build/mirtod" ]; then
  python3 "$(dirname "$0")/mirtod_bench.py" "$build" --memory-commands "${MIRTOD_BENCH_COMMANDS:-100000}"
fi
