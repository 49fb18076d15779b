#!/bin/sh
# Installs the build into a scratch prefix and checks what a user gets: the files in their places, and an executable
# that starts on its own (nothing from the build tree) and ends cleanly on SIGTERM.
set -eu
build="$1"
vunit_dir="$2"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$prefix/bin/quorvel-upgrade" ] || fail "no executable"
desktop="$prefix/share/applications/quorvel-upgrade.desktop"
[ -f "$desktop" ] || fail "no desktop entry"
grep -qx 'Name=Quorvel Firmware Upgrade Tool' "$desktop" || fail "desktop entry name"
grep -qx 'Exec=quorvel-upgrade' "$desktop" || fail "desktop entry command"
if command -v desktop-file-validate >/dev/null 2>&1; then desktop-file-validate "$desktop" || fail "desktop entry invalid"; fi
[ -f "$prefix/share/icons/hicolor/scalable/apps/quorvel-upgrade.svg" ] || fail "no icon"
rule="$prefix/lib/udev/rules.d/70-quorvel-upgrade.rules"
[ -f "$rule" ] || fail "no udev rule"
grep -q 'ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess"' "$rule" || fail "udev rule content"
if grep -q 'MODE=' "$rule"; then fail "udev rule sets a mode"; fi
# nothing of the tool's own lives outside the executable: it carries dfu-util, libusb and the firmware
[ "$(find "$prefix" -type f | wc -l)" -eq 4 ] || fail "unexpected installed files: $(find "$prefix" -type f)"

mkdir -p "$scratch/tmp" "$scratch/units"
log="$scratch/log"
TMPDIR="$scratch/tmp" QT_QPA_PLATFORM=offscreen VUNIT_STATE_DIR="$scratch/units" LD_LIBRARY_PATH="$vunit_dir" \
    "$prefix/bin/quorvel-upgrade" >/dev/null 2>"$log" &
pid=$!
i=0
until grep -q 'Result of execution test: status was ok and output: as expected' "$log"; do
    i=$((i + 1))
    [ $i -lt 200 ] || { cat "$log" >&2; kill $pid; fail "installed executable did not start"; }
    sleep 0.1
done
kill -TERM $pid
status=0
wait $pid || status=$?
[ $status -eq 143 ] || { cat "$log" >&2; fail "exit status $status"; }
[ -z "$(find "$scratch/tmp" -maxdepth 1 -name "upgrade_*")" ] || fail "working directory left behind"
echo "installed tree ok"

# The Debian package holds the same files and asks for nothing the executable carries itself
if command -v dpkg-deb >/dev/null 2>&1 && command -v dpkg-shlibdeps >/dev/null 2>&1; then
    cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null
    deb=$(ls "$scratch"/package/quorvel-upgrade_*_amd64.deb)
    contents=$(dpkg-deb -c "$deb")
    for f in ./usr/bin/quorvel-upgrade ./usr/share/applications/quorvel-upgrade.desktop \
             ./usr/share/icons/hicolor/scalable/apps/quorvel-upgrade.svg ./usr/lib/udev/rules.d/70-quorvel-upgrade.rules; do
        echo "$contents" | grep -q " $f\$" || fail "package lacks $f"
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "$depends" | grep -q libqt5widgets5 || fail "package does not depend on Qt: $depends"
    if echo "$depends" | grep -qE 'libusb|dfu-util'; then fail "package depends on what it carries: $depends"; fi
    dpkg-deb -e "$deb" "$scratch/control"
    grep -q 'udevadm control --reload-rules' "$scratch/control/postinst" || fail "postinst does not reload udev rules"
    echo "package ok"
fi
