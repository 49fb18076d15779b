#!/bin/sh
# Installs what is missing, builds the tool in ./build and starts it; options go to the tool (-s: simulated unit).
# --build-only, as the first argument, builds what the tool, `cmake --install build` and cpack need, and starts
# nothing (for a machine without a display).
set -eu
cd "$(dirname "$0")"
build_only=0
if [ "${1:-}" = "--build-only" ]; then
    build_only=1
    shift
fi
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quorvel-upgrade quorvel_simulator_files quorvel_package_documents
[ $build_only -eq 1 ] && exit 0
exec ./build/software/app/quorvel-upgrade "$@"
