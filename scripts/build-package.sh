#!/bin/sh
# Builds the Debian package build-package/quorvel-upgrade_<version>_amd64.deb: the tool without its tests, the same
# bytes from any checkout of the same sources, wherever it lies. SOURCE_DATE_EPOCH fixes the package's time stamps;
# without it, the date of the newest entry in packaging/changelog is taken, as Debian's own builds do. cpack runs
# under umask 022: the .deb's three members get the modes that the umask leaves. JOBS limits the build's parallel jobs.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(date -d "$(sed -n 's/^ -- .*>  //p' packaging/changelog | head -n 1)" +%s)
fi
export SOURCE_DATE_EPOCH
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-package ${JOBS:+-j "$JOBS"}
cd build-package
umask 022
cpack
