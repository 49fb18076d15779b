#!/bin/sh
# Starts the built tool on a virtual X server and writes PNG screenshots of its main window and of the main window
# with the log window open (Ctrl+L).
#
#   tools/screenshot.sh [-s] [EXECUTABLE_OR_BUILD_DIR] [OUTPUT_DIR]
#
#   -s          run the tool with its simulator (-s) instead of looking for a real unit
#   EXECUTABLE_OR_BUILD_DIR   default: build (the program is <dir>/software/app/quorvel-upgrade)
#   OUTPUT_DIR  default: docs; files screenshot-main.png and screenshot-log.png
#
# Needs Xvfb, xdotool and ImageMagick's import (Debian packages xvfb, xdotool, imagemagick).
set -eu

simulator=""
if [ "${1:-}" = "-s" ]; then
    simulator="-s"
    shift
fi
target=${1:-build}
out_dir=${2:-docs}
if [ -d "$target" ]; then
    program="$target/software/app/quorvel-upgrade"
else
    program="$target"
fi
[ -x "$program" ] || { echo "screenshot.sh: no executable at '$program'" >&2; exit 1; }
for tool in Xvfb xdotool import; do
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
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# 96 dpi keeps the window at its layout size (scale 1.0); wide enough for both windows side by side
Xvfb ":$display" -screen 0 1920x1080x24 -dpi 96 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
unset QT_QPA_PLATFORM QT_FONT_DPI QT_SCALE_FACTOR
i=0
until xdotool getdisplaygeometry >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "screenshot.sh: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.1
done

"$program" $simulator -l >"$work/app.log" 2>&1 &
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
# Let the first poll of the worker and the painting settle
sleep 2

eval "$(xdotool getwindowgeometry --shell "$window")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out_dir/screenshot-main.png"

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

echo "wrote $out_dir/screenshot-main.png and $out_dir/screenshot-log.png"
