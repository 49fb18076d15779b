#!/bin/sh
# Installs what is missing, builds everything in ./build (or ./build-asan with --sanitize) and runs every test.
# --werror makes every compiler warning an error (CI's builds). --dfu-util PATH embeds that dfu-util in place of the
# system's, in a build directory of its own (./build-other-dfu-util, ./build-asan-other-dfu-util). --windows builds
# the Windows version into ./build-windows instead, with its installer, and runs its tests under Wine
# (scripts/test-windows.sh). --usb builds ./build and runs, in place of the suite, the tests on a real USB stack in a
# QEMU guest (tests/usb/run.sh).
set -eu
cd "$(dirname "$0")"
build=build
sanitize=OFF
werror=OFF
usb=0
dfu_util=""
usage() {
    echo "usage: $0 [--sanitize] [--werror] [--dfu-util PATH] | $0 --windows [--werror] | $0 --usb [--werror]" >&2
    exit 2
}
for arg in "$@"; do
    if [ "$arg" = "--windows" ]; then
        exec ./scripts/test-windows.sh "$@"
    fi
done
while [ $# -gt 0 ]; do
    case "$1" in
    --sanitize) build=build-asan; sanitize=ON ;;
    --werror) werror=ON ;;
    --usb) usb=1 ;;
    --dfu-util)
        [ $# -ge 2 ] || usage
        dfu_util=$2
        shift
        ;;
    *) usage ;;
    esac
    shift
done
./scripts/install-deps.sh
if [ -n "$dfu_util" ]; then
    if [ ! -x "$dfu_util" ]; then
        echo "$0: '$dfu_util' is not an executable dfu-util" >&2
        exit 1
    fi
    dfu_util=$(cd "$(dirname "$dfu_util")" && pwd)/$(basename "$dfu_util")
    build=$build-other-dfu-util
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=$sanitize \
    -DQUORVEL_WERROR=$werror ${dfu_util:+"-DQUORVEL_DFU_UTIL=$dfu_util"} >/dev/null
cmake --build "$build"
if [ "$usb" = 1 ]; then
    [ "$sanitize" = OFF ] && [ -z "$dfu_util" ] || usage
    exec ./tests/usb/run.sh "$build"
fi
# The tests spend most of their time waiting on the tool and its virtual units, not on the processor (a fifth of one
# core each on average): twice as many run at once as there are cores.
jobs=$(( $(nproc 2>/dev/null || echo 1) * 2 ))
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j "$jobs"
