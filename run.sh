#!/bin/sh
# Installs what is missing, builds the tool in ./build and starts it; options go to the tool (-s: simulated unit).
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quorvel-upgrade quorvel_simulator_files
exec ./build/software/app/quorvel-upgrade "$@"
