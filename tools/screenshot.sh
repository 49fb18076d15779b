#!/bin/sh
# Starts the built tool on a virtual X server and writes PNG screenshots of its main window and of the main window
# with the log window open (Ctrl+L); then, with the simulator's configurations, one picture of the window's lower part
# (install button, progress bar, status line) for every step of the upgrade and for every failure the status line
# tells of, the whole window once the upgrade is done, and the whole screen with the window on a small screen and on
# a scaled one.
#
#   tools/screenshot.sh [-s] [EXECUTABLE_OR_BUILD_DIR] [OUTPUT_DIR]
#
#   -s          run the tool with its simulator (-s) instead of looking for a real unit (main and log pictures)
#   EXECUTABLE_OR_BUILD_DIR   default: build (the program is <dir>/software/app/quorvel-upgrade)
#   OUTPUT_DIR  default: docs; files screenshot-main.png, screenshot-log.png, screenshot-done.png and gallery/*.png
#
# The gallery needs the simulator script of the build: given a build directory, the script finds it through the
# build's CMakeCache.txt; given an executable, it writes only the main and log pictures.
#
# Needs Xvfb, xdotool and ImageMagick's import and convert (Debian packages xvfb, xdotool, imagemagick).
set -eu

simulator=""
if [ "${1:-}" = "-s" ]; then
    simulator="-s"
    shift
fi
target=${1:-build}
out_dir=${2:-docs}
simulator_script=""
if [ -d "$target" ]; then
    program="$target/software/app/quorvel-upgrade"
    if [ -f "$target/CMakeCache.txt" ]; then
        sim_dir=$(sed -n 's/^QUORVEL_SIMULATOR_DIR:[A-Z]*=//p' "$target/CMakeCache.txt")
        [ -x "$sim_dir/dfu-util_simulator.sh" ] && simulator_script="$sim_dir/dfu-util_simulator.sh"
    fi
else
    program="$target"
fi
[ -x "$program" ] || { echo "screenshot.sh: no executable at '$program'" >&2; exit 1; }
for tool in Xvfb xdotool import convert; do
    command -v "$tool" >/dev/null 2>&1 || { echo "screenshot.sh: '$tool' is missing" >&2; exit 1; }
done
mkdir -p "$out_dir"

# A display number nobody uses
display=99
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((display + 1))
done

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
stop_tool() {
    if [ -n "$app_pid" ]; then
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    app_pid=""
}
cleanup() {
    stop_tool
    [ -n "$xvfb_pid" ] && stop_xvfb
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# start_xvfb WIDTHxHEIGHT: a virtual X server with a screen of that size at 96 dpi, which keeps the window at its
# layout size (scale 1.0)
start_xvfb() {
    Xvfb ":$display" -screen 0 "$1x24" -dpi 96 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    i=0
    until xdotool getdisplaygeometry >/dev/null 2>&1; do
        i=$((i + 1))
        [ "$i" -lt 100 ] || { echo "screenshot.sh: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
        sleep 0.1
    done
}
stop_xvfb() {
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
}

export DISPLAY=":$display"
unset QT_QPA_PLATFORM QT_FONT_DPI QT_SCALE_FACTOR
# wide enough for both windows side by side
start_xvfb 1920x1080

# start_tool ARGUMENTS...: starts the tool with the log on standard error (-l) and waits for its main window
start_tool() {
    "$program" "$@" -l >"$work/app.log" 2>&1 &
    app_pid=$!
    window=""
    i=0
    while [ -z "$window" ]; do
        window=$(xdotool search --onlyvisible --name '^Quorvel Firmware Upgrade Tool$' 2>/dev/null | head -n 1 || true)
        i=$((i + 1))
        if [ "$i" -ge 200 ] || ! kill -0 "$app_pid" 2>/dev/null; then
            echo "screenshot.sh: the main window did not appear" >&2
            cat "$work/app.log" >&2
            exit 1
        fi
        [ -n "$window" ] || sleep 0.1
    done
}

# wait_for TEXT: waits until the tool's log holds TEXT (a fixed string), at most 30 s
wait_for() {
    i=0
    until grep -qF -- "$1" "$work/app.log"; do
        i=$((i + 1))
        if [ "$i" -ge 300 ]; then
            echo "screenshot.sh: the tool never logged '$1'" >&2
            cat "$work/app.log" >&2
            exit 1
        fi
        sleep 0.1
    done
}

# wait_for_status TEXT: waits until the status line has shown a text that begins with TEXT (every status text is
# logged as Status: "<text>")
wait_for_status() {
    wait_for "Status: \"$1"
    # the window paints the text after it has logged it
    sleep 0.5
}

shoot_window() {
    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1"
}

# shoot_band NAME: the lower part of the main window, from the install button down, as gallery/NAME.png, in a
# palette of 64 colours so that the pictures stay small
shoot_band() {
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # layout y 408 of 517: from above the last line of step 2, so that no text is cut, down to the status line
    band_top=$((HEIGHT * 408 / 517))
    import -window root -crop "${WIDTH}x$((HEIGHT - band_top))+${X}+$((Y + band_top))" +repage "$work/band.png"
    mkdir -p "$out_dir/gallery"
    convert "$work/band.png" -strip -colors 64 "PNG8:$out_dir/gallery/$1.png"
}

# The install button, in the middle of its layout rectangle (207, 417, 250 x 40 of 665 x 517)
click_install() {
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove --window "$window" $((WIDTH * 332 / 665)) $((HEIGHT * 437 / 517)) click 1
}

start_tool $simulator
# Let the first poll of the worker and the painting settle
sleep 2
shoot_window "$out_dir/screenshot-main.png"

xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowactivate --sync "$window" 2>/dev/null || true
xdotool key --window "$window" ctrl+l
sleep 1
# The part of the screen that holds the tool's visible windows
left=$X; top=$Y; right=$((X + WIDTH)); bottom=$((Y + HEIGHT))
for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null || true); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$WIDTH" -gt 1 ] && [ "$HEIGHT" -gt 1 ] || continue
    [ "$X" -lt "$left" ] && left=$X
    [ "$Y" -lt "$top" ] && top=$Y
    [ $((X + WIDTH)) -gt "$right" ] && right=$((X + WIDTH))
    [ $((Y + HEIGHT)) -gt "$bottom" ] && bottom=$((Y + HEIGHT))
done
import -window root -crop "$((right - left))x$((bottom - top))+${left}+${top}" +repage "$out_dir/screenshot-log.png"
stop_tool
echo "wrote $out_dir/screenshot-main.png and $out_dir/screenshot-log.png"

if [ -z "$simulator_script" ]; then
    echo "screenshot.sh: no simulator script found for '$target'; the gallery is left as it is" >&2
    exit 0
fi

# situation NAME CONFIGURATION TIMING: a tool in simulator mode over the configuration's units, in a state directory
# of its own
situation() {
    VUNIT_STATE_DIR="$work/units-$1"
    VUNIT_TIMING="$3"
    export VUNIT_STATE_DIR VUNIT_TIMING
    "$simulator_script" --dfu-util-command setup_prepared_config "$2" >/dev/null
    start_tool -s
}

# The upgrade, at the part's own speed, so that the bar is seen on its way; the unit is plugged in once the window
# waits for it
situation upgrade no-unit realistic
wait_for_status "The USB cable must have"
shoot_band road-1-waiting
"$simulator_script" --dfu-util-command setup_prepared_config upgradable >/dev/null
wait_for_status "Connected to an M4 with firmware version 1.3.0"
shoot_band road-2-upgradable
click_install
wait_for "download_FW"
sleep 2.5
shoot_band road-3-writing
wait_for_status "Restarting the unit"
shoot_band road-4-restarting
wait_for_status "Connected to an M4 with firmware version 1.4.2"
shoot_band road-5-done
shoot_window "$out_dir/screenshot-done.png"
stop_tool

# failure CONFIGURATION STATUS_TEXT [click]: the picture of one failure, named after its configuration
failure() {
    situation "$1" "$1" fast
    if [ "$1" = download-fails ]; then
        # The write fails at its first block, before the information block is written: the unit is offered the
        # write again and the text stays. (The configuration's own failure, at the third block, leaves a head that
        # names the new revision, so the verification follows at once and tells of the difference.)
        printf '1 6\n' >"$VUNIT_STATE_DIR/unit-1/fault-download-error"
    fi
    if [ "${3:-}" = click ]; then
        wait_for_status "Connected to an M4 with firmware version 1.3.0"
        click_install
    fi
    wait_for_status "$2"
    shoot_band "failure-$1"
    stop_tool
}

failure other-product "This unit is a"
failure blank-otp "This unit has no product identity"
failure download-fails "The firmware write failed" click
failure verify-differs "The firmware in the unit does not match" click
failure access-denied "Cannot open the unit"
failure two-units "Several units are connected"
failure read-protected "This unit is read-protected"
failure busy "The unit is in use by another program"

# A USB helper that cannot run: the tool on a unit of its own (no simulator), its dfu-util given a libusb that does
# not load
mkdir -p "$work/broken-libusb"
echo "not a library" >"$work/broken-libusb/libusb-1.0.so.0"
QUORVEL_CHILD_LD_LIBRARY_PATH="$work/broken-libusb"
export QUORVEL_CHILD_LD_LIBRARY_PATH
start_tool
wait_for_status "The tool cannot run its USB helper"
shoot_band failure-helper-fails
stop_tool

# The whole screen, with the window on it: a small laptop screen, and screens that the desktop scales by 2 (the
# window then has half the pixels in each direction to itself; the picture is shown at that size). On each the window
# stays inside the screen, status line and install button included.
# screen NAME WIDTHxHEIGHT [SCALE_FACTOR]
screen() {
    stop_xvfb
    start_xvfb "$2"
    if [ -n "${3:-}" ]; then
        QT_SCALE_FACTOR=$3
        export QT_SCALE_FACTOR
    fi
    situation "$1" upgradable fast
    wait_for_status "Connected to an M4 with firmware version 1.3.0"
    import -window root "$work/screen.png"
    if [ -n "${3:-}" ]; then
        convert "$work/screen.png" -resize "$(awk "BEGIN { print 100 / $3 }")%" "$work/screen.png"
    fi
    convert "$work/screen.png" -strip -colors 64 "PNG8:$out_dir/gallery/$1.png"
    stop_tool
    unset QT_SCALE_FACTOR
}
unset QUORVEL_CHILD_LD_LIBRARY_PATH
screen screen-1024x600 1024x600
screen screen-1920x1080-scale-2 1920x1080 2
# 683 x 384 pixels: the window is scaled down to fit
screen screen-1366x768-scale-2 1366x768 2

echo "wrote $out_dir/screenshot-done.png and the gallery in $out_dir/gallery"
