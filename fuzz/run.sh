#!/bin/sh
# Builds the libFuzzer harnesses with clang-14 (ASan + UBSan) and runs each
# for the given number of seconds, starting from the seed corpus.
#   fuzz/run.sh [--werror] [seconds] [build-dir]     defaults: 60, build-fuzz beside the sources
# Any crash, sanitizer report or broken check makes the script fail; --werror makes compiler warnings errors.
set -eu

werror=OFF
if [ "${1:-}" = "--werror" ]; then
  werror=ON
  shift
fi
seconds=${1:-60}
build=${2:-$(cd "$(dirname "$0")/.." && pwd)/build-fuzz}
here=$(cd "$(dirname "$0")" && pwd)
cc=${QUORVEL_FUZZ_CC:-clang-14}
cxx=${QUORVEL_FUZZ_CXX:-clang++-14}

generator=
if command -v ninja >/dev/null 2>&1; then
  generator="-G Ninja"
fi

# shellcheck disable=SC2086
cmake -S "$here" -B "$build" $generator -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DQUORVEL_WERROR=$werror
cmake --build "$build" --target fuzz_fw_info fuzz_otp_info

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
for harness in fuzz_fw_info fuzz_otp_info; do
  # New inputs go to the build directory; the seeds in the tree stay as they are.
  work="$build/corpus/$harness"
  artifacts="$build/artifacts/$harness/"
  mkdir -p "$work" "$artifacts"
  echo "== $harness: ${seconds}s"
  if ! "$build/$harness" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$work" "$here/corpus/$harness"; then
    echo "== $harness FAILED; reproducer in $artifacts" >&2
    status=1
  fi
done
exit $status
