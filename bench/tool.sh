#!/bin/bash
# Measures the whole tool against the virtual unit and prints one table:
#   bench/tool.sh [BUILD_DIR] [IDLE_SECONDS]          (defaults: ./build, 60)
# Needs a built tree (./test.sh or ./run.sh has made one). Standard tools only: bash, date, awk, /proc.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
idle_s=${2:-60}
tool="$build/software/app/quorvel-upgrade"
driver="$build/tests/app/quorvel-driver"
mkfirmware="$build/tools/mkfirmware"
vunit_dir="$build/vunit"
firmware="$build/embedded/firmware.bin"
for f in "$tool" "$driver" "$mkfirmware" "$vunit_dir/libusb-1.0.so.0" "$firmware"; do
    [ -e "$f" ] || { echo "missing $f: build the whole tree first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES=default.debug=true QT_MESSAGE_PATTERN='%{time process}|%{message}'
export QUORVEL_CHILD_LD_LIBRARY_PATH="$vunit_dir" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"

now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
# seconds since the tool started at which a log line first appeared (the message pattern's process time)
log_time() { grep -m1 -F "$2" "$1" | cut -d'|' -f1 | tr -d ' '; }
wait_log() { # file text [limit-seconds [poll-seconds]]
    local file=$1 text=$2 limit=${3:-60} poll=${4:-0.05} start; start=$(now)
    until grep -qF "$text" "$file"; do
        [ "$(ms "$start" "$(now)")" -lt $((limit * 1000)) ] || { echo "timed out waiting for '$text'" >&2; tail "$file" >&2; exit 1; }
        sleep "$poll"
    done
}
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }

plug() { # state_dir name serial revision|embedded
    make_unit "$@"
    mv "$1/.staging/$2" "$1/$2"
}
make_unit() { # the same, aside in <state_dir>/.staging, which no listing shows
    mkdir -p "$1/.staging"
    rm -rf "$1/.staging/$2" && mkdir -p "$1/.staging/$2"
    echo "$3" > "$1/.staging/$2/serial"
    echo 600 > "$1/.staging/$2/leave-ms"
    "$mkfirmware" otp --type JADE --size 528 --out "$1/.staging/$2/otp.bin"
    if [ "$4" = embedded ]; then cp "$firmware" "$1/.staging/$2/image.bin"
    else "$mkfirmware" image --type JADE --revision "$4" --bin "$1/.staging/$2/image.bin"; fi
    local erased=$((1048576 - $(stat -c %s "$1/.staging/$2/image.bin")))
    if (( erased < 0 )); then
        echo "$1/.staging/$2/image.bin is larger than the unit's flash of 1048576 bytes" >&2
        exit 1
    fi
    { cat "$1/.staging/$2/image.bin"; head -c "$erased" /dev/zero | tr '\0' '\377'; } > "$1/.staging/$2/flash.bin"
    rm "$1/.staging/$2/image.bin"
}

# 1. start-up, idle CPU, peak memory, a unit appearing -------------------------------------------------------------
state="$work/state-idle"; mkdir -p "$state"
log="$work/idle.log"
t_launch=$(now)
VUNIT_STATE_DIR=$state VUNIT_TIMING=fast "$tool" >/dev/null 2>"$log" &
pid=$!
# the worker starts once the event loop runs, after the window has been shown
until grep -qF "Starting sm_A" "$log"; do sleep 0.005; done
startup_ms=$(ms "$t_launch" "$(now)")
sleep 2
t0=$(now); c0=$(cpu_ticks $pid)
sleep "$idle_s"
t1=$(now); c1=$(cpu_ticks $pid)
hz=$(getconf CLK_TCK)
idle_cpu=$(awk -v c="$((c1 - c0))" -v hz="$hz" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", 100 * c / hz / (b - a) }')

# Without a node in /dev/bus/usb (the virtual unit makes none), the listing alone finds the unit.
make_unit "$state" unit 3276365C3436 1.3.0
t_plug=$(now)
mv "$state/.staging/unit" "$state/unit"
wait_log "$log" '"SM_B: /sig_DeviceConnected"' 60 0.005
appear_poll_ms=$(ms "$t_plug" "$(now)")
peak_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
kill -TERM $pid; wait $pid || true

# The same under X, as on a desktop (an Xvfb of the bench's own): the platform's own libraries come in, and whatever
# else it would load for windows that paint with OpenGL.
x_peak="no Xvfb"
if command -v Xvfb >/dev/null; then
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>/dev/null &
    xvfb=$!
    until [ -s "$work/display" ]; do kill -0 $xvfb || { echo "Xvfb did not start" >&2; exit 1; }; sleep 0.05; done
    state="$work/state-x"; mkdir -p "$state"
    log="$work/x.log"
    QT_QPA_PLATFORM=xcb DISPLAY=":$(cat "$work/display")" VUNIT_STATE_DIR=$state VUNIT_TIMING=fast "$tool" \
        >/dev/null 2>"$log" &
    pid=$!
    wait_log "$log" "Starting sm_A"
    make_unit "$state" unit 3276365C3436 1.3.0
    mv "$state/.staging/unit" "$state/unit"
    wait_log "$log" '"SM_B: /sig_DeviceConnected"'
    x_peak="$(($(awk '/VmHWM/ { print $2 }' "/proc/$pid/status") / 1024)) MB"
    kill -TERM $pid; wait $pid || true
    kill -TERM $xvfb; wait $xvfb || true
fi

# A unit appearing as on a Linux machine: the driver (the program's own main with a hand on it, and its own waits)
# watches a directory of the bench's in place of /dev/bus/usb, where the unit's node appears as it is plugged in,
# as the kernel makes it.
nodes="$work/usb"; mkdir -p "$nodes/001"
state="$work/state-appear"; mkdir -p "$state"
log="$work/appear.log"
VUNIT_STATE_DIR=$state VUNIT_TIMING=fast QUORVEL_DRIVER_USB_NODES=$nodes "$driver" >/dev/null 2>"$log" &
pid=$!
wait_log "$log" "Starting sm_A"
sleep 2
make_unit "$state" unit 3276365C3436 1.3.0
t_plug=$(now)
mv "$state/.staging/unit" "$state/unit"
: > "$nodes/001/002"
wait_log "$log" '"SM_B: /sig_DeviceConnected"' 60 0.005
appear_ms=$(ms "$t_plug" "$(now)")
kill -TERM $pid; wait $pid || true

# 2. a child that prints without end -------------------------------------------------------------------------------
# A stand-in for a hostile dfu-util: a library preloaded into every program the tool starts makes the first dfu-util
# started after it is armed print 200 MB to standard output and 200 MB to standard error before its own words. The
# tool keeps the head and tail of each stream; its peak memory afterwards is the measure.
flood_mb=200
cc=$(command -v cc || command -v gcc || true)
[ -n "$cc" ] || { echo "no C compiler for the stand-in of a child that prints ${flood_mb} MB" >&2; exit 1; }
cat > "$work/flood.c" <<'C'
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void flood(int fd, long long bytes)
{
    static char block[65536];
    static const char line[] = "dfu-util: one more line of a child that never stops\n";
    for (size_t i = 0; i < sizeof block; ++i)
        block[i] = line[i % (sizeof line - 1)];
    while (bytes > 0) {
        const ssize_t n = write(fd, block, bytes < (long long)sizeof block ? (size_t)bytes : sizeof block);
        if (n <= 0)
            return;
        bytes -= n;
    }
}

__attribute__((constructor)) static void start(void)
{
    const char* armed = getenv("QUORVEL_BENCH_FLOOD");
    if (!armed || strcmp(program_invocation_short_name, "dfu-util") != 0 || unlink(armed) != 0)
        return;
    const long long bytes = atoll(getenv("QUORVEL_BENCH_FLOOD_BYTES"));
    flood(1, bytes);
    flood(2, bytes);
}
C
"$cc" -shared -fPIC -O2 -o "$work/flood.so" "$work/flood.c"
state="$work/state-flood"; mkdir -p "$state"
log="$work/flood.log"
QUORVEL_CHILD_LD_PRELOAD="$work/flood.so" QUORVEL_BENCH_FLOOD="$work/flood-armed" QUORVEL_BENCH_FLOOD_BYTES=$((flood_mb * 1000000)) \
    VUNIT_STATE_DIR=$state VUNIT_TIMING=fast "$tool" >/dev/null 2>"$log" &
pid=$!
wait_log "$log" "Starting sm_A"
quiet_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
touch "$work/flood-armed"
wait_log "$log" "bytes to standard error;" 120
flood_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
kill -TERM $pid; wait $pid || true

# 3. the upgrade from click to "Done", realistic and fast -------------------------------------------------------------
# The click comes 700 ms after the install button was enabled, as a user's would: inside the worker's poll interval.
upgrade() { # timing -> "click-to-Done click-to-download-start", in milliseconds
    local timing=$1 st="$work/state-$1" lg="$work/upgrade-$1.log"
    mkdir -p "$st"; plug "$st" unit 3276365C3436 1.3.0
    VUNIT_STATE_DIR=$st VUNIT_TIMING=$timing QUORVEL_DRIVER_CLICK_ON=B2 QUORVEL_DRIVER_CLICK_AFTER_MS=700 \
        QUORVEL_DRIVER_CLOSE_ON=B6 "$driver" >/dev/null 2>"$lg" &
    local p=$!
    wait_log "$lg" '"SM_B: /sig_FwMatches"' 120
    wait $p || true
    local click; click=$(log_time "$lg" "driver: clicking install")
    # the runner's start line of the download, written just before dfu-util is started
    awk -v a="$click" -v b="$(log_time "$lg" '"SM_B: /sig_FwMatches"')" -v d="$(log_time "$lg" '"-D", ')" \
        'BEGIN { printf "%.0f %.0f", (b - a) * 1000, (d - a) * 1000 }'
}
bare() { # timing -> milliseconds of the same dfu-util commands run back to back
    local timing=$1 st="$work/bare-$1" n
    mkdir -p "$st"; plug "$st" unit 3276365C3436 1.3.0
    n=$(stat -c %s "$firmware")
    # the embedded dfu-util's runpath names the tool's working directory: the virtual unit stands in for libusb here
    export VUNIT_STATE_DIR=$st VUNIT_TIMING=$timing LD_LIBRARY_PATH=$vunit_dir
    local dfu="$build/embedded/dfu-util"
    local a; a=$(now)
    local unit=(-S 3276365C3436)
    "$dfu" -d 0483 -a 0 -s 0x08000000:leave -D "$firmware" "${unit[@]}" >/dev/null 2>&1
    until "$dfu" -d 0483 -l 2>/dev/null | grep -q 'Found DFU: \[0483:df11\]'; do :; done
    rm -f "$work/otp" "$work/info" "$work/back"
    "$dfu" -d 0483 -a 2 -s 0x1FFF7800:512 -U "$work/otp" "${unit[@]}" >/dev/null 2>&1
    "$dfu" -d 0483 -a 0 -s 0x08000000:2048 -U "$work/info" "${unit[@]}" >/dev/null 2>&1
    "$dfu" -d 0483 -a 0 -s "0x08000000:$n" -U "$work/back" "${unit[@]}" >/dev/null 2>&1
    cmp -s "$work/back" "$firmware"
    ms "$a" "$(now)"
    unset VUNIT_STATE_DIR VUNIT_TIMING LD_LIBRARY_PATH
}
read -r tool_real click_real <<<"$(upgrade realistic)"; bare_real=$(bare realistic)
read -r tool_fast click_fast <<<"$(upgrade fast)"; bare_fast=$(bare fast)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

cat <<TABLE
| Measure | Result | Target |
|---|---|---|
| Start-up to the main window shown | ${startup_ms} ms | |
| Idle CPU with no unit (${idle_s} s, tool and its dfu-util runs) | ${idle_cpu} % of one core | < 2 % |
| Peak resident memory | $((peak_kb / 1024)) MB | < 100 MB |
| Peak resident memory under X (Xvfb) | ${x_peak} | < 100 MB |
| Peak resident memory, a dfu-util printing ${flood_mb} MB to each stream | $((flood_kb / 1024)) MB (before it: $((quiet_kb / 1024)) MB) | < 100 MB |
| Unit appearing to the status line naming it (its node appears in /dev/bus/usb) | ${appear_ms} ms | ≤ 150 ms |
| Unit appearing to the status line naming it, the listing alone (no node, as the virtual unit) | ${appear_poll_ms} ms | < 1500 ms |
| Click to the start of the download, realistic / fast timing | ${click_real} ms / ${click_fast} ms | ≤ 50 ms |
| Upgrade, click to "Done", realistic timing | ${tool_real} ms (bare dfu-util: ${bare_real} ms, + $((tool_real - bare_real)) ms, ratio $(ratio "$tool_real" "$bare_real")) | ≤ bare + 150 ms |
| Upgrade, click to "Done", fast timing | ${tool_fast} ms (bare dfu-util: ${bare_fast} ms, + $((tool_fast - bare_fast)) ms, ratio $(ratio "$tool_fast" "$bare_fast")) | |
TABLE
echo
echo "Machine: $(uname -srm), $(nproc) cores, $(awk '/model name/ { sub(/.*: /, ""); print; exit }' /proc/cpuinfo)"
