#!/bin/sh
# Builds dfu-util from a release's source tarball into <out-dir> (the sources are unpacked there, never into the
# clone) and prints the path of the executable, for -DQUORVEL_DFU_UTIL=<path>. A second run with the same tarball
# only prints the path. What it needs (autoconf, automake, libtool, pkg-config, libusb-1.0-0-dev) comes from
# scripts/install-deps.sh.
set -eu
if [ $# -ne 2 ]; then
    echo "usage: $0 <dfu-util-X.Y.tar.gz> <out-dir>" >&2
    exit 2
fi
tarball=$1
out=$2
if [ ! -f "$tarball" ]; then
    echo "$0: no dfu-util source tarball at '$tarball'" >&2
    exit 1
fi
"$(dirname "$0")/install-deps.sh" >&2
mkdir -p "$out"
out=$(cd "$out" && pwd)
exe="$out/dfu-util"
stamp="$out/source.sha256"
# the tarball and this script: a changed build recipe builds again
sum=$(cat "$tarball" "$0" | sha256sum | cut -d' ' -f1)
if [ -x "$exe" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ]; then
    echo "$exe"
    exit 0
fi

rm -rf "$out/src" "$exe" "$stamp"
mkdir "$out/src"
tar -xzf "$tarball" -C "$out/src" --strip-components=1
log="$out/build.log"
jobs=$(nproc 2>/dev/null || echo 2)
if ! (cd "$out/src" && ./autogen.sh && ./configure --disable-dependency-tracking && make -j "$jobs") >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "$0: building dfu-util from '$tarball' failed; the whole log is $log" >&2
    exit 1
fi
# stripped, as a distribution ships it: no debug information, so no path of this machine either
strip -o "$exe.tmp" "$out/src/src/dfu-util"
mv "$exe.tmp" "$exe"
echo "$sum" >"$stamp"
echo "$exe"
