#!/bin/sh
# Installs the Debian 12 packages that building, running and testing need; installs only what is missing.
# --windows: the packages of the Windows build instead (the cross compilers, Wine, NSIS and what unpacks Debian's
# sources).
set -eu

packages="build-essential cmake ninja-build patchelf pkg-config dpkg-dev file
qtbase5-dev qtbase5-dev-tools qtbase5-private-dev libqt5svg5 qt5-image-formats-plugins
dfu-util libusb-1.0-0 libusb-1.0-0-dev autoconf automake libtool zlib1g-dev fonts-inter bzip2 xz-utils
clang-14 clang-format-14 libfuzzer-14-dev libclang-rt-14-dev
xvfb xauth x11-utils xdotool imagemagick procps python3-usb lintian"
if [ "${1:-}" = "--windows" ]; then
    packages="build-essential cmake ninja-build pkg-config dpkg-dev perl python3 xz-utils bzip2
g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 nsis
qtbase5-dev-tools fonts-inter xvfb xauth x11-utils xdotool imagemagick librsvg2-bin icoutils osslsigncode openssl"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
else
    SUDO="sudo"
fi
echo "Installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
