#!/bin/bash
# Measures the command line against the virtual unit with the part's realistic timing and prints one table: four
# units upgraded at once against one alone, what the program costs beyond the bare dfu-util sequence (the same
# dfu-util runs, by hand, back to back; the four units' sequences side by side), and its processor time per unit.
#   bench/cli.sh [BUILD_DIR] [RUNS]          (defaults: ./build, 3; each figure is the median of RUNS runs)
# Needs a built tree (./test.sh). Standard tools only: bash, date, awk, GNU time.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
cli="$build/software/cli/quorvel-upgrade-cli"
mkfirmware="$build/tools/mkfirmware"
vunit_dir="$build/vunit"
firmware="$build/embedded/firmware.bin"
dfu="$build/embedded/dfu-util"
for f in "$cli" "$mkfirmware" "$vunit_dir/libusb-1.0.so.0" "$firmware" "$dfu" /usr/bin/time; do
    [ -e "$f" ] || { echo "missing $f: build the whole tree first" >&2; exit 1; }
done

# How long a unit is away after its write: the time its application runs before it is back in DFU mode (the
# virtual unit's default; a real part takes 0.5 to 2 s)
leave_ms=${QUORVEL_BENCH_LEAVE_MS:-1500}

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export QUORVEL_CHILD_LD_LIBRARY_PATH="$vunit_dir" TMPDIR="$work/tmp" VUNIT_TIMING=realistic
mkdir -p "$TMPDIR"

# units <state_dir> <count>: that many units of the product at an older revision, serials ...01, ...02 and so on,
# each with its own product serial in its OTP block
units() {
    rm -rf "$1"
    mkdir -p "$1"
    "$mkfirmware" image --type JADE --revision 1.3.0 --bin "$work/old.bin"
    local i d
    for ((i = 1; i <= $2; i++)); do
        d=$1/unit-$i
        mkdir -p "$d"
        printf '3276365C34%02d\n' "$i" >"$d/serial"
        echo "$leave_ms" >"$d/leave-ms"
        "$mkfirmware" otp --type JADE --serial $((1000 + i)) --size 528 --out "$d/otp.bin"
        { cat "$work/old.bin"; head -c $((1048576 - $(stat -c %s "$work/old.bin"))) /dev/zero | tr '\0' '\377'; } \
            >"$d/flash.bin"
    done
}
# written <state_dir>: every unit's flash begins with the image
written() {
    local d n
    n=$(stat -c %s "$firmware")
    for d in "$1"/unit-*; do
        head -c "$n" "$d/flash.bin" | cmp -s - "$firmware" || { echo "$d does not hold the image" >&2; exit 1; }
    done
}
# timed <out> COMMAND...: runs COMMAND, and writes its wall time and its processor time (its own and that of the
# children it waited for, user and system), in milliseconds, to <out>
timed() {
    local out=$1
    shift
    /usr/bin/time -f '%e %U %S' -o "$out.time" "$@"
    awk '{ printf "%.0f %.0f\n", $1 * 1000, ($2 + $3) * 1000 }' "$out.time" >"$out"
}

# The tool's own runs for one unit, by hand: the listing, the identity (OTP block, firmware information), the identity
# read again just before the write, the write with its leave, the listing again until the unit is back, the identity
# of the new firmware and the read-back of the image. Each run names the unit by its serial, as the program's do.
bare_unit() { # serial
    local unit=(-S "$1") n here=$work/bare-$1
    n=$(stat -c %s "$firmware")
    mkdir -p "$here"
    rm -f "$here"/*
    "$dfu" -d 0483 -l >/dev/null 2>&1
    "$dfu" -d 0483 -a 2 -s 0x1FFF7800:512 -U "$here/otp" "${unit[@]}" >/dev/null 2>&1
    "$dfu" -d 0483 -a 0 -s 0x08000000:2048 -U "$here/info" "${unit[@]}" >/dev/null 2>&1
    rm -f "$here/otp" "$here/info"
    "$dfu" -d 0483 -a 2 -s 0x1FFF7800:512 -U "$here/otp" "${unit[@]}" >/dev/null 2>&1
    "$dfu" -d 0483 -a 0 -s 0x08000000:2048 -U "$here/info" "${unit[@]}" >/dev/null 2>&1
    "$dfu" -d 0483 -a 0 -s 0x08000000:leave -D "$firmware" "${unit[@]}" >/dev/null 2>&1
    # back after its leave time: looked for every 10 ms, as often as a listing takes
    until "$dfu" -d 0483 -l 2>/dev/null | grep -q "serial=\"$1\""; do sleep 0.01; done
    rm -f "$here/otp" "$here/info"
    "$dfu" -d 0483 -a 2 -s 0x1FFF7800:512 -U "$here/otp" "${unit[@]}" >/dev/null 2>&1
    "$dfu" -d 0483 -a 0 -s 0x08000000:2048 -U "$here/info" "${unit[@]}" >/dev/null 2>&1
    "$dfu" -d 0483 -a 0 -s "0x08000000:$n" -U "$here/back" "${unit[@]}" >/dev/null 2>&1
    cmp -s "$here/back" "$firmware"
}
export -f bare_unit
export dfu firmware work
bare() { # count: every unit's sequence at once, over the virtual unit in place of libusb
    local i pids=()
    for ((i = 1; i <= $1; i++)); do
        LD_LIBRARY_PATH=$QUORVEL_CHILD_LD_LIBRARY_PATH bash -c "bare_unit $(printf '3276365C34%02d' "$i")" &
        pids+=($!)
    done
    for i in "${pids[@]}"; do wait "$i"; done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# measure <name> <count> COMMAND...: RUNS runs over fresh units; the medians of wall and processor time in
# $work/<name>.wall and $work/<name>.cpu
measure() {
    local name=$1 count=$2 r
    shift 2
    : >"$work/$name.walls"
    : >"$work/$name.cpus"
    for ((r = 0; r < runs; r++)); do
        units "$work/state" "$count"
        VUNIT_STATE_DIR=$work/state timed "$work/$name.run" "$@" >"$work/$name.out" 2>&1 ||
            { cat "$work/$name.out" >&2; echo "$name failed" >&2; exit 1; }
        written "$work/state"
        read -r wall cpu <"$work/$name.run"
        echo "$wall" >>"$work/$name.walls"
        echo "$cpu" >>"$work/$name.cpus"
    done
    median <"$work/$name.walls" >"$work/$name.wall"
    median <"$work/$name.cpus" >"$work/$name.cpu"
}

measure cli1 1 "$cli" upgrade --all
measure cli4 4 "$cli" upgrade --all
measure cli8 8 "$cli" upgrade --all
measure bare1 1 bash -c "$(declare -f bare); bare 1"
measure bare4 4 bash -c "$(declare -f bare); bare 4"

v() { cat "$work/$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
beyond() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.0f", a - b }'; }

cat <<TABLE
| Measure (realistic timing, median of $runs runs) | Result | Target |
|---|---|---|
| One unit, upgrade --all from start to end | $(v cli1.wall) ms (bare dfu-util: $(v bare1.wall) ms, $(beyond "$(v cli1.wall)" "$(v bare1.wall)") ms) | |
| Four units at once, upgrade --all from start to end | $(v cli4.wall) ms (bare dfu-util: $(v bare4.wall) ms, $(beyond "$(v cli4.wall)" "$(v bare4.wall)") ms) | |
| Eight units at once, upgrade --all from start to end | $(v cli8.wall) ms | |
| Four units against one | ratio $(ratio "$(v cli4.wall)" "$(v cli1.wall)") (bare dfu-util: $(ratio "$(v bare4.wall)" "$(v bare1.wall)")) | ≤ 1.3 |
| Processor time per unit (the program and its dfu-util runs), one unit / four at once | $(v cli1.cpu) ms / $(($(v cli4.cpu) / 4)) ms | |
TABLE
echo
echo "Machine: $(uname -srm), $(nproc) cores, $(awk '/model name/ { sub(/.*: /, ""); print; exit }' /proc/cpuinfo)"
