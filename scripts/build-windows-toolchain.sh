#!/bin/sh
# Builds what the Windows version is built with and carries, from Debian 12's cross compilers and Debian's sources:
# Qt 5 for x86_64-w64-mingw32 (qtbase), libusb-1.0.dll and dfu-util.exe. Everything goes into a cache outside the
# clone, built once and reused while this script is unchanged; the script prints the cache's directory, which holds
# toolchain.cmake (for cmake -DCMAKE_TOOLCHAIN_FILE=...), qt/, libusb/ and dfu-util/.
# The cache is $QUORVEL_WINDOWS_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/quorvel-upgrade.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
"$here/install-deps.sh" --windows >&2

cache_root=${QUORVEL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-upgrade}
# A changed recipe builds into a directory of its own; a finished build is marked by its stamp.
recipe=$(sha256sum "$0" | cut -c1-12)
cache="$cache_root/windows-toolchain-$recipe"
if [ -f "$cache/complete" ]; then
    echo "$cache"
    exit 0
fi
mkdir -p "$cache_root"
rm -rf "$cache"
mkdir -p "$cache"
log="$cache/build.log"
jobs=$(nproc 2>/dev/null || echo 2)
fail() {
    tail -n 40 "$log" >&2
    echo "$0: $1; the whole log is $log" >&2
    exit 1
}
echo "Building the Windows toolchain into $cache (about 20 minutes on 2 cores; the log is $log)" >&2

# The cross tools by one prefix, with the POSIX-threads compilers whatever the system's alternatives choose
tools="$cache/bin"
mkdir -p "$tools"
for t in gcc g++ c++ cpp; do
    ln -s "/usr/bin/x86_64-w64-mingw32-$t-posix" "$tools/x86_64-w64-mingw32-$t"
done
for t in ar as ld nm objcopy objdump ranlib strip windres dlltool gcc-ar gcc-nm gcc-ranlib; do
    src="/usr/bin/x86_64-w64-mingw32-$t"
    [ -e "/usr/bin/x86_64-w64-mingw32-$t-posix" ] && src="/usr/bin/x86_64-w64-mingw32-$t-posix"
    ln -s "$src" "$tools/x86_64-w64-mingw32-$t"
done
PATH="$tools:$PATH"
export PATH
host=x86_64-w64-mingw32

# Debian's sources through an apt configuration of this cache's own: the machine's sources lists stay untouched
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$cache/sources"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    >"$apt_dir/sources.list"
apt() {
    apt-get -q -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
        -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir" -o APT::Sandbox::User=root "$@"
}
(apt update && cd "$cache/sources" && apt source --download-only qtbase-opensource-src=5.15.8+dfsg-11+deb12u3 \
    libusb-1.0=2:1.0.26-1 dfu-util=0.11-1) >>"$log" 2>&1 || fail "fetching Debian's sources failed"
(cd "$cache/sources" && for dsc in *.dsc; do dpkg-source --no-check -x "$dsc" || exit 1; done) >>"$log" 2>&1 ||
    fail "unpacking Debian's sources failed"

# Qt: the modules the tool and its tests use (Core, Gui, Widgets, Test; no SQL, XML, Concurrent or print support), no
# OpenGL, no D-Bus, no ICU; the third-party libraries from Qt's own tree. Debian's source drops src/3rdparty/wintab,
# so the tablet feature is off.
qt_src=$(echo "$cache"/sources/qtbase-opensource-src-*)
mkdir -p "$cache/qt-build"
# MAKEFLAGS: configure builds qmake, serially unless told otherwise
(cd "$cache/qt-build" && MAKEFLAGS=-j$jobs "$qt_src/configure" -prefix "$cache/qt" -xplatform win32-g++ \
    -device-option CROSS_COMPILE="$host-" -release -opensource -confirm-license -nomake examples -nomake tests \
    -no-opengl -no-dbus -no-icu -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-pcre -qt-harfbuzz -no-sql-sqlite \
    -no-feature-tabletevent -no-feature-sql -no-feature-xml -no-feature-concurrent -no-feature-printer \
    -no-compile-examples && make -j "$jobs" && make install) >>"$log" 2>&1 ||
    fail "building Qt for Windows failed"

# libusb with the runtime of the C compiler linked in, so that the DLL needs only Windows' own libraries
usb_src=$(echo "$cache"/sources/libusb-1.0-*)
(cd "$usb_src" && ./configure --host=$host --prefix="$cache/libusb" --disable-static LDFLAGS=-static-libgcc &&
    make -j "$jobs" && make install) >>"$log" 2>&1 || fail "building libusb for Windows failed"

# dfu-util runs from the working directory, where nothing but libusb lies beside it: the runtime of the C compiler and
# its threads linked in, it needs only libusb and Windows' own libraries
dfu_src=$(echo "$cache"/sources/dfu-util-*)
(cd "$dfu_src" && ./configure --host=$host USB_CFLAGS="-I$cache/libusb/include/libusb-1.0" \
    USB_LIBS="-L$cache/libusb/lib -lusb-1.0" LDFLAGS=-static-libgcc LIBS="-Wl,-Bstatic -lwinpthread -Wl,-Bdynamic" &&
    make -j "$jobs") >>"$log" 2>&1 ||
    fail "building dfu-util for Windows failed"
mkdir -p "$cache/dfu-util"
$host-strip -o "$cache/dfu-util/dfu-util.exe" "$dfu_src/src/dfu-util.exe"

cat >"$cache/toolchain.cmake" <<EOF
# The MinGW-w64 cross compilers with POSIX threads, and the Qt, libusb and dfu-util built for Windows beside this file
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $tools/$host-gcc)
set(CMAKE_CXX_COMPILER $tools/$host-g++)
set(CMAKE_RC_COMPILER $tools/$host-windres)
set(CMAKE_FIND_ROOT_PATH $cache/qt $cache/libusb /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(QUORVEL_WINDOWS_TOOLCHAIN $cache)
EOF
rm -rf "$cache/qt-build" "$cache/apt"
touch "$cache/complete"
# Older recipes' caches are of no further use
for old in "$cache_root"/windows-toolchain-*; do
    [ "$old" = "$cache" ] || rm -rf "$old"
done
echo "$cache"
