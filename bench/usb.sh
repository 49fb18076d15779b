#!/bin/bash
# Measures the tool over a real USB stack, in the guest of scripts/usb-guest.sh, and prints one table:
#   bench/usb.sh [BUILD_DIR]          (default: ./build)
# Needs a built tree (./test.sh). The guest runs on an emulated processor (TCG) unless QUORVEL_USB_GUEST_KVM=1
# gets it KVM: its times are the emulation's, far above a machine's own, and only compare with each other.
set -euo pipefail

if [ "${1:-}" != --in-guest ]; then
    root=$(cd "$(dirname "$0")/.." && pwd)
    build=$(cd "${1:-$root/build}" && pwd -P)
    for f in "$build/tests/app/quorvel-driver" "$build/vunit/vunit-usbip" "$build/tools/mkfirmware"; do
        [ -x "$f" ] || { echo "missing $f: build the whole tree first" >&2; exit 1; }
    done
    work=$(mktemp -d "$build/bench-usb.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    QUORVEL_VUNIT_USBIP=$build/vunit/vunit-usbip "$root/scripts/usb-guest.sh" --rw "$work" -- \
        bash "$root/bench/usb.sh" --in-guest "$build" "$work"
    exit
fi

build=$2
work=$3
driver="$build/tests/app/quorvel-driver"
mkfirmware="$build/tools/mkfirmware"
usbip="$build/vunit/vunit-usbip"
firmware="$build/embedded/firmware.bin"
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES=default.debug=true QT_MESSAGE_PATTERN='%{time process}|%{message}'
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"

now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
log_time() { grep -m1 -F "$2" "$1" | cut -d'|' -f1 | tr -d ' '; }
wait_log() { # file text [limit-seconds]
    local file=$1 text=$2 limit=${3:-120} start
    start=$(now)
    until grep -qF "$text" "$file"; do
        [ "$(ms "$start" "$(now)")" -lt $((limit * 1000)) ] || { echo "timed out waiting for '$text'" >&2; tail "$file" >&2; exit 1; }
        sleep 0.005
    done
}
make_unit() { # dir serial revision
    mkdir -p "$1"
    echo "$2" >"$1/serial"
    echo 600 >"$1/leave-ms"
    "$mkfirmware" otp --type JADE --size 528 --out "$1/otp.bin"
    "$mkfirmware" image --type JADE --revision "$3" --bin "$1/image.bin"
    { cat "$1/image.bin"; head -c $((1048576 - $(stat -c %s "$1/image.bin"))) /dev/zero | tr '\0' '\377'; } >"$1/flash.bin"
    rm "$1/image.bin"
}
servers=()
trap 'kill "${servers[@]}" 2>/dev/null || true' EXIT

# 1. plugged in to the window naming it: the unit's server attaches it to the bus (the cable goes in); the kernel
# enumerates it, udev sets up its node, the tool's watch wakes the worker, whose listing and reads name it
state="$work/state-plug"
make_unit "$state/.aside/unit" 3276365C3436 1.3.0
log="$work/plug.log"
"$driver" >/dev/null 2>"$log" &
pid=$!
wait_log "$log" "Starting sm_A"
sleep 2
mv "$state/.aside/unit" "$state/unit"
t_plug=$(now)
"$usbip" "$state" unit 0 &
servers+=($!)
wait_log "$log" '"SM_B: /sig_DeviceConnected"'
plug_ms=$(ms "$t_plug" "$(now)")
kill -TERM $pid; wait $pid || true
kill "${servers[@]}"; wait "${servers[@]}" 2>/dev/null || true
servers=()
# the port frees once the kernel has seen the device go
until [ ! -e /sys/bus/usb/devices/1-1 ]; do sleep 0.01; done

# the same by the system's dfu-util: from the plug to a listing that finds the unit and the two reads that name it
state="$work/state-plug-bare"
make_unit "$state/unit" 3276365C3436 1.3.0
t_plug=$(now)
"$usbip" "$state" unit 0 &
servers+=($!)
until dfu-util -d 0483 -l 2>/dev/null | grep -q 'Found DFU: \[0483:df11\]'; do :; done
dfu-util -d 0483 -a 2 -s 0x1FFF7800:512 -U "$work/plug-otp" >/dev/null 2>&1
dfu-util -d 0483 -a 0 -s 0x08000000:2048 -U "$work/plug-info" >/dev/null 2>&1
plug_bare_ms=$(ms "$t_plug" "$(now)")
kill "${servers[@]}"; wait "${servers[@]}" 2>/dev/null || true
servers=()
until [ ! -e /sys/bus/usb/devices/1-1 ]; do sleep 0.01; done

# 2. the upgrade from click to "Done" against the same dfu-util commands run back to back
upgrade() { # timing -> click-to-Done in milliseconds
    local timing=$1 st="$work/state-$1" lg="$work/upgrade-$1.log"
    make_unit "$st/unit" 3276365C3436 1.3.0
    echo "$timing" >"$st/timing"
    "$usbip" "$st" unit 0 &
    local server=$!
    QUORVEL_DRIVER_CLICK_ON=B2 QUORVEL_DRIVER_CLICK_AFTER_MS=700 QUORVEL_DRIVER_CLOSE_ON=B6 "$driver" >/dev/null 2>"$lg" &
    local p=$!
    wait_log "$lg" '"SM_B: /sig_FwMatches"' 600
    wait $p || true
    kill $server; wait $server 2>/dev/null || true
    until [ ! -e /sys/bus/usb/devices/1-1 ]; do sleep 0.01; done
    awk -v a="$(log_time "$lg" "driver: clicking install")" -v b="$(log_time "$lg" '"SM_B: /sig_FwMatches"')" \
        'BEGIN { printf "%.0f", (b - a) * 1000 }'
}
bare() { # timing -> milliseconds of the tool's dfu-util commands, by the system's dfu-util, back to back
    local timing=$1 st="$work/bare-$1" n
    make_unit "$st/unit" 3276365C3436 1.3.0
    echo "$timing" >"$st/timing"
    "$usbip" "$st" unit 0 &
    local server=$!
    until dfu-util -d 0483 -l 2>/dev/null | grep -q 'Found DFU: \[0483:df11\]'; do sleep 0.01; done
    n=$(stat -c %s "$firmware")
    local unit=(-S 3276365C3436) a
    a=$(now)
    dfu-util -d 0483 -a 0 -s 0x08000000:leave -D "$firmware" "${unit[@]}" >/dev/null 2>&1 || true
    until dfu-util -d 0483 -l 2>/dev/null | grep -q 'Found DFU: \[0483:df11\]'; do :; done
    rm -f "$work/otp" "$work/info" "$work/back"
    dfu-util -d 0483 -a 2 -s 0x1FFF7800:512 -U "$work/otp" "${unit[@]}" >/dev/null 2>&1
    dfu-util -d 0483 -a 0 -s 0x08000000:2048 -U "$work/info" "${unit[@]}" >/dev/null 2>&1
    dfu-util -d 0483 -a 0 -s "0x08000000:$n" -U "$work/back" "${unit[@]}" >/dev/null 2>&1
    cmp -s "$work/back" "$firmware"
    ms "$a" "$(now)"
    kill $server; wait $server 2>/dev/null || true
    until [ ! -e /sys/bus/usb/devices/1-1 ]; do sleep 0.01; done
}
tool_fast=$(upgrade fast)
bare_fast=$(bare fast)
tool_real=$(upgrade realistic)
bare_real=$(bare realistic)

cat <<TABLE
| Measure (real USB stack, in the guest) | Result | Target |
|---|---|---|
| Unit plugged in to the status line naming it | ${plug_ms} ms (bare dfu-util, a listing and two reads: ${plug_bare_ms} ms) | ≤ 50 ms |
| Upgrade, click to "Done", realistic timing | ${tool_real} ms (bare dfu-util: ${bare_real} ms, + $((tool_real - bare_real)) ms) | ≤ bare + 20 ms |
| Upgrade, click to "Done", fast timing | ${tool_fast} ms (bare dfu-util: ${bare_fast} ms, + $((tool_fast - bare_fast)) ms) | ≤ bare + 20 ms |
TABLE
echo
echo "Guest: $(uname -srm), $(nproc) cores"
