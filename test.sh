#!/bin/sh
# Installs what is missing, builds everything in ./build (or ./build-asan with --sanitize) and runs every test.
set -eu
cd "$(dirname "$0")"
build=build
extra=""
if [ "${1:-}" = "--sanitize" ]; then
    build=build-asan
    extra="-DQUORVEL_SANITIZE=ON"
fi
./scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $extra >/dev/null
cmake --build "$build"
jobs=$(nproc 2>/dev/null || echo 2)
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j "$jobs"
