#!/bin/sh
# Installs the Debian 12 packages that building, running and testing need; installs only what is missing.
# --windows: the packages of the Windows build instead (the cross compilers, Wine, NSIS and what unpacks Debian's
# sources). --usb: the packages of the guest with a real USB stack (scripts/usb-guest.sh): QEMU, a static busybox,
# kmod, udev, usbutils, and Debian's kernel package, unpacked into the user's cache (never installed into /boot).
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
elif [ "${1:-}" = "--usb" ]; then
    packages="qemu-system-x86 busybox-static kmod udev usbutils cpio gzip dfu-util libusb-1.0-0"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
else
    SUDO="sudo"
fi
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
[ "${1:-}" = "--usb" ] || exit 0

# The guest's kernel: the release linux-image-amd64 names, its package unpacked with its modules' index
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-upgrade
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
if [ -z "$kernel_package" ]; then
    $SUDO apt-get update -qq
    kernel_package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
fi
[ -n "$kernel_package" ] || { echo "$0: no kernel package for linux-image-amd64" >&2; exit 1; }
kernel_dir=$cache/usb-guest-$kernel_package
if [ ! -f "$kernel_dir/complete" ]; then
    rm -rf "$kernel_dir.part"
    mkdir -p "$kernel_dir.part"
    (cd "$kernel_dir.part" && apt-get download -qq "$kernel_package" >/dev/null)
    dpkg-deb -x "$kernel_dir.part"/*.deb "$kernel_dir.part/root"
    rm -f "$kernel_dir.part"/*.deb
    release=$(ls "$kernel_dir.part/root/lib/modules")
    depmod -b "$kernel_dir.part/root" "$release"
    echo "$release" >"$kernel_dir.part/release"
    touch "$kernel_dir.part/complete"
    rm -rf "$kernel_dir"
    mv "$kernel_dir.part" "$kernel_dir"
fi
