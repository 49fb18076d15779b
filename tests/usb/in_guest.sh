#!/bin/sh
# tests/usb/in_guest.sh BUILD_DIR WORK_DIR: the checks on the real USB stack, run as root in the guest of
# scripts/usb-guest.sh by tests/usb/run.sh. WORK_DIR is shared with the host. Every wait has its limit, named where it
# is; each check says what it found. Exits 1 when any check failed.
set -u
build=$1
work=$2
. "$(dirname "$0")/checks.sh"
devnum() { cat /sys/bus/usb/devices/1-1/devnum 2>/dev/null; }
node() { printf '/dev/bus/usb/%03d/%03d' "$(cat /sys/bus/usb/devices/1-1/busnum)" "$(devnum)"; }
enumerated() { [ -n "$(devnum)" ] && [ -e "$(node)" ]; }
gone() { [ -z "$(devnum)" ]; }
devnum_changed() { [ -n "$(devnum)" ] && [ "$(devnum)" != "$1" ]; }

# The stock dfu-util and libusb of the system over one unit
state=$work/stock
unit=$state/u
mkdir -p "$unit"
echo 3276365C3436 >"$unit/serial"
head -c 1048576 /dev/urandom >"$unit/flash.bin"
head -c 528 /dev/urandom >"$unit/otp.bin"
echo 300 >"$unit/leave-ms"
"$build/vunit/vunit-usbip" "$state" u 0 &
server=$!
# the kernel enumerates it within 30 s on a loaded 2-core machine without KVM
wait_for 30 enumerated || fail "the unit did not enumerate"
udevadm settle --timeout=30
cd "$work" || exit 1
listing=$(dfu-util -l 2>&1)
found=$(echo "$listing" | grep -c '^Found DFU: \[0483:df11\] ver=2200, devnum=[0-9]*, cfg=1, intf=0, path="1-1", alt=[0-3], name="@[^"]*", serial="3276365C3436"$')
[ "$found" = 4 ] && pass "dfu-util lists the unit's four alternate settings with its serial" ||
    fail "listing: $listing"
echo "$listing" | grep -q 'alt=0, name="@Internal Flash  /0x08000000/04\*016Kg,01\*064Kg,07\*128Kg"' ||
    fail "no flash layout in: $listing"
descriptors=$(lsusb -v -d 0483:df11 2>/dev/null)
echo "$descriptors" | grep -q "Device Firmware Upgrade Interface Descriptor" &&
    echo "$descriptors" | grep -Eq "wTransferSize +2048 bytes" &&
    echo "$descriptors" | grep -Eq "bcdDFUVersion +1\.1a" &&
    echo "$descriptors" | grep -Eq "idVendor +0x0483" && echo "$descriptors" | grep -Eq "bcdDevice +22\.00" &&
    echo "$descriptors" | grep -Eq "bcdUSB +1\.00" &&
    pass "lsusb -v shows the part's descriptors, the DFU functional descriptor among them" ||
    fail "lsusb -v: $descriptors"
tags=$(udevadm info "$(node)" | grep '^E: TAGS=')
# Debian's dfu-util has a rule of its own for the part (60-dfu-util.rules): with every other rule that names the
# part aside (in the guest's memory), the package's rule alone tags the unit, and without it udev's own rules do not
rule=/etc/udev/rules.d/70-quorvel-upgrade.rules
others=$(grep -l -i 'df11' /etc/udev/rules.d/*.rules /usr/lib/udev/rules.d/*.rules /lib/udev/rules.d/*.rules \
    2>/dev/null | grep -v "^$rule$" | sort -u)
n=0
for f in $others; do
    [ ! -e "$f" ] || mv "$f" "$work/other-rule.$n"
    n=$((n + 1))
done
with=$(udevadm test --action=add /sys/bus/usb/devices/1-1 2>&1)
mv "$rule" "$work/rule.aside"
without=$(udevadm test --action=add /sys/bus/usb/devices/1-1 2>&1)
mv "$work/rule.aside" "$rule"
n=0
for f in $others; do
    [ ! -e "$work/other-rule.$n" ] || mv "$work/other-rule.$n" "$f"
    n=$((n + 1))
done
if ! echo "$tags" | grep -q ':uaccess:'; then
    fail "udev tags: $tags"
elif ! echo "$with" | grep -q '^CURRENT_TAGS=.*:uaccess:'; then
    fail "the package's rule alone: $(echo "$with" | grep -E '^CURRENT_TAGS=|quorvel')"
elif ! echo "$without" | grep -q "Reading rules file" || echo "$without" | grep -q '^CURRENT_TAGS=.*uaccess'; then
    fail "without the package's rule: $(echo "$without" | grep -E '^CURRENT_TAGS=')"
else
    pass "the package's rule tags the unit uaccess"
fi

rm -f otp.bin head.bin back.bin
dfu-util -a 2 -s 0x1FFF7800:512 -U otp.bin >/dev/null 2>&1
head -c 512 "$unit/otp.bin" | cmp -s - otp.bin && pass "the OTP block is read" || fail "the OTP block read differs"
dfu-util -a 0 -s 0x08000000:2048 -U head.bin >/dev/null 2>&1
head -c 2048 "$unit/flash.bin" | cmp -s - head.bin && pass "the head of the flash is read" ||
    fail "the head of the flash read differs"
head -c 100000 /dev/urandom >image.bin
out=$(dfu-util -a 0 -s 0x08000000 -D image.bin 2>&1) || fail "write: $out"
dfu-util -a 0 -s 0x08000000:100000 -U back.bin >/dev/null 2>&1
cmp -s image.bin back.bin && head -c 100000 "$unit/flash.bin" | cmp -s - image.bin &&
    pass "an image written is read back byte for byte, and is in the unit's flash" || fail "the read-back differs"

# leave: off the bus, and back after the leave time as a new device
before=$(devnum)
out=$(dfu-util -a 0 -s 0x08000000:leave -D "$build/embedded/firmware.bin" 2>&1) || fail "leave: $out"
# the leave time is 300 ms; the new enumeration comes within 30 s on a loaded machine
wait_for 30 devnum_changed "$before" && enumerated && pass "after leave the unit is back with a new device number" ||
    fail "after leave: device number $before, now $(devnum)"

# a user the node is not open to: without a seat the uaccess tag gives no access list, as without the rule
udevadm settle --timeout=30
mode=$(stat -c %a "$(node)")
out=$(chroot --userspec=1000:1000 / dfu-util -l 2>&1)
echo "$out" | grep -q "Cannot open DFU device 0483:df11 found on devnum $(devnum) (LIBUSB_ERROR_ACCESS)" &&
    pass "a user without access to the node (mode $mode) is refused" || fail "user 1000: $out"
home=$(mktemp -d /tmp/user.XXXXXX)
chown 1000:1000 "$home"
HOME=$home TMPDIR=$home QUORVEL_USB_NODE=$(node) QT_QPA_PLATFORM=offscreen \
    chroot --userspec=1000:1000 / "$build/tests/usb/tst_usb_e2e" accessIsRefused >"$work/access.log" 2>&1 &&
    pass "the tool tells a user without access so" || { fail "the tool as user 1000:"; cat "$work/access.log"; }

# a leave with nothing to start: the part hangs, off the bus until it is plugged in again
head -c 2048 /dev/zero >blank-vectors.bin
before=$(devnum)
dfu-util -a 0 -s 0x08000000:leave -D blank-vectors.bin >/dev/null 2>&1
wait_for 10 gone || fail "the unit stayed on the bus after its leave"
# twice the leave time and more than one look of its server at its files (10 ms)
sleep 1
if ! gone || [ "$(cat "$unit/absent-until")" != never ]; then
    fail "with nothing to start the unit came back: $(cat "$unit/absent-until")"
else
    rm "$unit/absent-until"
    wait_for 30 devnum_changed "$before" && enumerated &&
        pass "with nothing to start the unit stays away until plugged in again, then is a new device" ||
        fail "plugged in again, the unit did not enumerate"
fi
udevadm settle --timeout=30

# unplugged by hand: the node goes
node_before=$(node)
echo never >"$unit/absent-until"
wait_for 10 gone && [ ! -e "$node_before" ] && pass "unplugged, the unit's node goes" || fail "the node stayed"
kill "$server"
wait "$server" 2>/dev/null

# The tool over the real stack: in one process, then killed during a write
export QT_QPA_PLATFORM=offscreen
tmp=$(mktemp -d /tmp/tool.XXXXXX)
TMPDIR=$tmp "$build/tests/usb/tst_usb_e2e" >"$work/tool.log" 2>&1 && pass "the tool over the real stack" ||
    { fail "the tool over the real stack:"; cat "$work/tool.log"; }
grep -E "^(PASS|FAIL|SKIP)" "$work/tool.log"
TMPDIR=$tmp "$build/tests/usb/tst_usb_kill" >"$work/kill.log" 2>&1 && pass "the tool killed during a write" ||
    { fail "the tool killed during a write:"; cat "$work/kill.log"; }

sh "$(dirname "$0")/cli_four_units.sh" "$build" "$work" || failures=$((failures + 1))

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "all checks passed"
