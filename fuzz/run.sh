#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from the seed corpus in
# fuzz/corpus/<name>/; fails when any target finds a crash, a hang, a leak or a broken property.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]     (default 60)
# New inputs found along the way stay in BUILD_DIR/fuzz-work/<name>/corpus, not in the repository;
# a finding is left there as crash-*, timeout-*, leak-* or oom-*, with the target's output in log.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}"
seconds="${2:-60}"
# Absolute paths: a target may change its current directory (settings works in its own).
build="$(cd "$build" && pwd)"

shopt -s nullglob
targets=("$build"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz/run.sh: no fuzz targets in $build (configure with -DMIRTO_FUZZ=ON)" >&2
  exit 1
fi

# One target per core at a time (each fuzzer runs on one thread), at most 8 (each may take up
# to its memory limit); each one's lines are printed when it ends.
jobs="${MIRTO_FUZZ_JOBS:-$(nproc)}"
[ "$jobs" -gt 8 ] && jobs=8
[ "$jobs" -lt 1 ] && jobs=1

run_target() {
  local target="$1" name="${1##*/fuzz_}"
  local work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus"
  local seeds=()
  [ -d "$here/corpus/$name" ] && seeds=("$here/corpus/$name")
  echo finding >"$work/status"
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}" \
      >"$work/log" 2>&1; then
    { echo "== fuzz $name: ${seconds}s"; grep -E '^stat::number_of_executed_units' "$work/log" || true; } >"$work/summary"
    echo none >"$work/status"
    return 0
  fi
  { echo "== fuzz $name: ${seconds}s"; echo "!! fuzz $name: finding; the input is in $work/, the output in $work/log:";
    tail -n 40 "$work/log"; } >"$work/summary"
  return 1
}

names=()
for target in "${targets[@]}"; do
  [ -x "$target" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$target" &
  names+=("${target##*/fuzz_}")
done
wait
# Each target's word is in its own files: a status lost with its process counts as a finding.
failed=()
for name in "${names[@]}"; do
  cat "$build/fuzz-work/$name/summary" 2>/dev/null || echo "!! fuzz $name: no summary"
  [ "$(cat "$build/fuzz-work/$name/status" 2>/dev/null)" = none ] || failed+=("$name")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz/run.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz/run.sh: no findings"
