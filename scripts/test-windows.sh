#!/bin/sh
# ./test.sh --windows [--werror]: builds the Windows version into ./build-windows with the cross toolchain of
# scripts/build-windows-toolchain.sh (built into its cache the first time), makes the installer, and runs the Windows
# tests under Wine, in a Wine prefix of the build's own (build-windows/wine). The generators of the embedded files
# run on this machine: they come from a build of the tools alone in build-windows/host-tools.
set -eu
cd "$(dirname "$0")/.."
build=build-windows
werror=OFF
for arg in "$@"; do
    case "$arg" in
    --windows) ;;
    --werror) werror=ON ;;
    *)
        echo "usage: ./test.sh --windows [--werror]" >&2
        exit 2
        ;;
    esac
done
./scripts/install-deps.sh
toolchain=$(./scripts/build-windows-toolchain.sh)

cmake -S . -B "$build/host-tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DQUORVEL_WERROR=$werror >/dev/null
cmake --build "$build/host-tools" --target quorvel_mkfirmware quorvel_mkbackground

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$toolchain/toolchain.cmake" \
    -DQUORVEL_HOST_TOOLS_DIR="$PWD/$build/host-tools/tools" -DQUORVEL_WERROR=$werror >/dev/null
# The build runs the embedded dfu-util.exe under Wine. One Wine server serves every program of the build and of the
# tests, instead of one starting and stopping with each, and Wine's own services are started here, before: started by
# the first program of a test, they would hold its output pipes open, and the test would wait for them to end.
export WINEPREFIX="$PWD/$build/wine"
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
mkdir -p "$WINEPREFIX"
# A server left running for this prefix (by a run by hand, say) serves as well
"$wineserver" -p 2>/dev/null || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$build/wine-run" wineboot --init </dev/null >/dev/null 2>&1
cmake --build "$build"
# The installer holds what the build installs, so it is made once all of that is built
cmake --build "$build" --target quorvel_installer
jobs=$(( $(nproc 2>/dev/null || echo 1) * 2 ))
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j "$jobs"
