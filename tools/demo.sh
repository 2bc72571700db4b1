#!/usr/bin/env bash
# make demo: the driver against the virtual register. Starts mirto-sim on a pseudo-terminal,
# points COM1 at it and COM2..COM4 at nothing, searches, runs a few commands with the exchange
# log on, shows in.dat, out.dat and the log's first exchange (as UTF-8), and stops the register.
# Usage: tools/demo.sh [BUILD_DIR]   (default: build). The driver's files stay in BUILD_DIR/demo
# (emptied at the start of every run) for a look afterwards; the register's device link and the
# locks live in a temporary directory under BUILD_DIR, removed at the end.
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_arg="${1:-build}"
if [ -d "$build_arg" ]; then
  build="$(cd "$build_arg" && pwd)"
elif [ -d "$source_dir/$build_arg" ]; then
  build="$(cd "$source_dir/$build_arg" && pwd)"
else
  echo "demo: no build directory '$build_arg' (run make first)" >&2
  exit 1
fi
mirto="$build/mirto"
sim="$build/mirto-sim"
for binary in "$mirto" "$sim"; do
  if [ ! -x "$binary" ]; then
    echo "demo: $binary is missing (run make first)" >&2
    exit 1
  fi
done

speed=1   # the register's speed code: 4800 bit/s, the driver's default DSPEED
run="$build/demo"
rm -rf "$run"
mkdir -p "$run"
work="$(mktemp -d "$build/demo-register.XXXXXX")"
sim_pid=""
stop_register() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
cleanup() {
  stop_register
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Code page 866 files, shown as UTF-8 without their CRs.
show() {
  echo "--- $1"
  if [ -s "$1" ]; then iconv -f cp866 -t utf-8 "$1" | tr -d '\r'; else echo "(empty)"; fi
}

mkdir -p "$work/lock"
"$sim" --speed "$speed" --link "$work/com1" >"$work/sim.out" 2>"$work/sim.err" </dev/null &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sim.out" ] && [ -L "$work/com1" ] && break
  sleep 0.05
done
if [ ! -L "$work/com1" ]; then
  echo "demo: the virtual register did not start" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
echo "Virtual register on $(head -n 1 "$work/sim.out") (speed code $speed), COM1 -> $work/com1"

export MIRTO_COM1="$work/com1" MIRTO_COM2="" MIRTO_COM3="" MIRTO_COM4=""
export MIRTO_LOCK_DIR="$work/lock"
cd "$run"
settings() {  # LOG_ON value
  printf '; mirto demo\r\nDSPEED=%s\r\nLOG_ON=%s\r\nPATH_D=%s\r\n' "$speed" "$1" "$run/mirto.cfg" >mirtof.cfg
}
settings 0   # the search's unanswered probes would fill the log

echo
echo "\$ mirto search"
echo "(probes COM1 to COM4 at seven speeds each; this takes a few seconds)"
"$mirto" search </dev/null

settings 1
echo
echo "With LOG_ON=1 in mirtof.cfg from here on, every exchange goes into downlev.log."

run_batch() {  # CODE, then the lines of in.dat
  local code="$1"
  shift
  printf '%s\r\n' "$@" >in.dat
  echo
  echo "\$ mirto 1 $code"
  "$mirto" 1 "$code" </dev/null
  show in.dat
  show out.dat
}
run_batch FC ""                                  # device type and name
run_batch 11 30                                  # full status (operator's password 30)
run_batch 1F 30,2,1,2 30,3,1,1 30,1,1,3          # table fields: a 21-byte text, a 40-byte text, a 5-byte number

# The log's first exchange, shown as UTF-8; a record ends with "Конец выполнения команды".
record_end="$(printf '\x8A\xAE\xAD\xA5\xE6 \xA2\xEB\xAF\xAE\xAB\xAD\xA5\xAD\xA8\xEF \xAA\xAE\xAC\xA0\xAD\xA4\xEB')"
exchanges="$(LC_ALL=C tr -d '\r' <downlev.log | LC_ALL=C grep -c -x -F "$record_end" || true)"
echo
echo "--- downlev.log, the first of its $exchanges exchanges"
LC_ALL=C tr -d '\r' <downlev.log | LC_ALL=C awk -v end="$record_end" '{ print } $0 == end { exit }' | iconv -f cp866 -t utf-8
echo "--- the whole log: $run/downlev.log (CP866; iconv -f cp866 -t utf-8 shows it)"
stop_register
echo
echo "Virtual register stopped. The files of this run stay in $run."
