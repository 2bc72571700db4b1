#!/usr/bin/env bash
# make bench: the full table, about ten minutes. Each row is printed as soon as it is measured;
# a row that misses its goal is marked MISSED. Every part runs even when an earlier one missed, so
# the whole table is always there; then the command fails (exit status 1) if any row missed.
set -uo pipefail
build="${1:-build}"
status=0
echo "mirto-bench: about five minutes; each row appears as it is measured." >&2
"$build/bench/mirto-bench" --build "$build" || status=1
# The service against the same register driven directly, when it was built.
# Debian's python3 first, where python3-paho-mqtt installs (the MQTT row needs it), as the tests do.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
if [ -x "$build/mirtod" ]; then
  "$python" "$(dirname "$0")/mirtod_bench.py" "$build" --memory-commands "${MIRTOD_BENCH_COMMANDS:-100000}" || status=1
fi
if [ "$status" -ne 0 ]; then
  echo "make bench: at least one row MISSED its goal (see the tables above)." >&2
fi
exit "$status"
