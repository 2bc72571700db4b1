#!/usr/bin/env bash
# make bench: the full table (a few minutes).
set -euo pipefail
build="${1:-build}"
"$build/bench/mirto-bench" --build "$build"
