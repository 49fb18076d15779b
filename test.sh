#!/bin/sh
# Installs what is missing, builds everything in ./build (or ./build-asan with --sanitize) and runs every test.
# --werror makes every compiler warning an error (CI's builds).
set -eu
cd "$(dirname "$0")"
build=build
sanitize=OFF
werror=OFF
for arg in "$@"; do
    case "$arg" in
    --sanitize) build=build-asan; sanitize=ON ;;
    --werror) werror=ON ;;
    *) echo "usage: $0 [--sanitize] [--werror]" >&2; exit 2 ;;
    esac
done
./scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=$sanitize \
    -DQUORVEL_WERROR=$werror >/dev/null
cmake --build "$build"
jobs=$(nproc 2>/dev/null || echo 2)
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j "$jobs"
