#!/bin/sh
# Worker benchmark over the virtual unit (fast timing), with start-up's
# intervals (rescan pause 500 ms, poll interval 1000 ms):
#   - idle load with no unit (goal: under 2 % of one core),
#   - command pick-up latency in A4 (goal: 50 ms, a command wakes the wait),
#   - sig_DevConn() latency after a unit appears (goal: rescan pause + 300 ms).
# Usage: bench/control.sh [build dir]   (default: ./build)
#   BENCH_ROUNDS=N  samples per latency (default 5); BENCH_IDLE_S=N idle seconds (default 10)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] || cmake -S "$here" -B "$build" >/dev/null
cmake --build "$build" --target bench_control >/dev/null
exec "$build/tests/control/bench_control"
