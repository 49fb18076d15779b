#!/bin/bash
# Times the real dfu-util over the virtual unit with fast timing: a listing, an identification
# (OTP and firmware-header uploads) and the read-back of a whole 1 MiB flash.
#   bench/vunit.sh [BUILD_DIR] [RUNS]        (defaults: /work/build, 10)
# Uses hyperfine when it is installed, a loop over date +%s%N otherwise.
set -euo pipefail

build=${1:-/work/build}
runs=${2:-10}
wrapper="$build/vunit/vunit-dfu-util"
[ -x "$wrapper" ] || { echo "no $wrapper: build the quorvel_vunit target first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VUNIT_STATE_DIR="$work/state" VUNIT_TIMING=fast
mkdir -p "$VUNIT_STATE_DIR/unit"
echo BENCH0001 > "$VUNIT_STATE_DIR/unit/serial"
head -c 1048576 /dev/urandom > "$VUNIT_STATE_DIR/unit/flash.bin"

list="'$wrapper' -l"
identify="rm -f '$work/otp' '$work/fw' && '$wrapper' -a 2 -s 0x1FFF7800:512 -U '$work/otp' && '$wrapper' -a 0 -s 0x08000000:2048 -U '$work/fw'"
readback="rm -f '$work/all' && '$wrapper' -a 0 -s 0x08000000:1048576 -U '$work/all'"

# mean milliseconds of a shell command
measure() {
    local cmd=$1
    if command -v hyperfine >/dev/null 2>&1; then
        hyperfine --style none --warmup 2 --runs "$runs" --export-csv "$work/h.csv" \
            "$cmd >/dev/null 2>&1" >/dev/null 2>&1
        awk -F, 'NR == 2 { printf "%.1f", $2 * 1000 }' "$work/h.csv"
    else
        bash -c "$cmd" >/dev/null 2>&1
        local total=0 start end
        for ((i = 0; i < runs; i++)); do
            start=$(date +%s%N)
            bash -c "$cmd" >/dev/null 2>&1 || { echo "failed: $cmd" >&2; exit 1; }
            end=$(date +%s%N)
            total=$((total + end - start))
        done
        awk -v t="$total" -v n="$runs" 'BEGIN { printf "%.1f", t / n / 1e6 }'
    fi
}

check() {
    local name=$1 cmd=$2 target=$3 ms verdict
    ms=$(measure "$cmd")
    verdict=$(awk -v m="$ms" -v t="$target" 'BEGIN { print (m < t) ? "ok" : "SLOW" }')
    printf "%-26s %10s %10s   %s\n" "$name" "$ms" "< $target" "$verdict"
    [ "$verdict" = ok ]
}

printf "%-26s %10s %10s   %s\n" "operation (fast timing)" "mean ms" "target" ""
status=0
check "listing" "$list" 50 || status=1
check "identification (2 uploads)" "$identify" 150 || status=1
check "1 MiB read-back" "$readback" 2000 || status=1
cmp -s "$work/all" "$VUNIT_STATE_DIR/unit/flash.bin" || { echo "read-back differs from flash.bin" >&2; status=1; }
exit $status
