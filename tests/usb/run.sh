#!/bin/sh
# tests/usb/run.sh [BUILD_DIR]: the tests on a real USB stack (./test.sh --usb). Boots the guest of
# scripts/usb-guest.sh once and runs tests/usb/in_guest.sh there, with a work directory shared with this machine.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd -P)
[ -x "$build/vunit/vunit-usbip" ] && [ -x "$build/tests/usb/tst_usb_e2e" ] &&
    [ -x "$build/software/cli/quorvel-upgrade-cli" ] ||
    { echo "$0: build first (./test.sh)" >&2; exit 1; }
work=$(mktemp -d "$build/tests/usb/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$(date +%s)
status=0
QUORVEL_VUNIT_USBIP=$build/vunit/vunit-usbip "$root/scripts/usb-guest.sh" --rw "$work" -- \
    sh "$root/tests/usb/in_guest.sh" "$build" "$work" || status=$?
# what the guest last wrote into the unit is in its flash file here
last=$work/blank-vectors.bin
if [ -f "$last" ] && ! head -c "$(stat -c %s "$last")" "$work/stock/u/flash.bin" | cmp -s - "$last"; then
    echo "FAIL: the image the guest wrote is not in the unit's flash file on this machine"
    status=1
fi
echo "the guest leg took $(($(date +%s) - start)) s"
exit "$status"
