#!/bin/sh
# tests/usb/cli_four_units.sh BUILD_DIR WORK_DIR: the command line over the real USB stack, run as root in the guest of
# scripts/usb-guest.sh by tests/usb/in_guest.sh. Four units on the bus at once are listed, upgraded together and
# verified: each unit's flash, read from its own state directory, holds the image afterwards, and each came back from
# its leave as a new device. Each check says what it found; exits 1 when any failed.
set -u
build=$1
work=$2
cli=$build/software/cli/quorvel-upgrade-cli
firmware=$build/embedded/firmware.bin
. "$(dirname "$0")/checks.sh"
devnum() { cat "/sys/bus/usb/devices/1-$1/devnum" 2>/dev/null; }
ports_free() { for p in 1 2 3 4; do [ -z "$(devnum $p)" ] || return 1; done; }
all_enumerated() { for p in 1 2 3 4; do [ -n "$(devnum $p)" ] || return 1; done; }
# flash_holds_image UNIT_DIR: the unit's flash begins with the image
flash_holds_image() {
    head -c "$(stat -c %s "$firmware")" "$1/flash.bin" | cmp -s - "$firmware"
}

[ -x "$cli" ] || { fail "no $cli: build first"; exit 1; }

# Four units of the product at an older revision, each with its own serial and product serial
state=$work/cli-four
mkdir -p "$state"
"$build/tools/mkfirmware" image --type JADE --revision 1.3.0 --bin "$work/old.bin" >/dev/null
for i in 1 2 3 4; do
    unit=$state/unit-$i
    mkdir -p "$unit"
    echo "3276365C350$i" >"$unit/serial"
    echo 300 >"$unit/leave-ms"
    "$build/tools/mkfirmware" otp --type JADE --serial $((2000 + i)) --size 528 --out "$unit/otp.bin" >/dev/null
    { cat "$work/old.bin"; head -c $((1048576 - $(stat -c %s "$work/old.bin"))) /dev/zero | tr '\0' '\377'; } \
        >"$unit/flash.bin"
done
# the ports of the tests before are free once the kernel has seen their units go (within 30 s, loaded)
wait_for 30 ports_free || fail "the ports of the units before are still in use"
servers=""
for i in 1 2 3 4; do
    "$build/vunit/vunit-usbip" "$state" "unit-$i" $((i - 1)) &
    servers="$servers $!"
done
# the kernel enumerates four units within 60 s on a loaded 2-core machine without KVM
wait_for 60 all_enumerated || fail "the four units did not enumerate: $(ls /sys/bus/usb/devices)"
udevadm settle --timeout=30
before=""
for p in 1 2 3 4; do before="$before $(devnum $p)"; done

# A limit on each run of the program, should it hang: four units' writes, restarts and read-backs on an emulated
# processor take some 20 s; sized for a loaded 2-core machine without KVM
limit=240
export TMPDIR=$work/cli-tmp
mkdir -p "$TMPDIR"

# events <file> <event> <key> <value>: the serials of the units whose <event> objects in the JSON Lines of <file>
# have <key> equal to <value>, one a line, in order; a line that is no JSON object fails
events() {
    python3 - "$@" <<'PY'
import json, sys
path, event, key, value = sys.argv[1:]
serials = set()
for line in open(path, encoding="utf-8"):
    o = json.loads(line)
    if o.get("event") == event and str(o.get(key)) == value:
        serials.add(o.get("serial"))
print("\n".join(sorted(serials)))
PY
}
four=$(printf '3276365C350%s\n' 1 2 3 4)

timeout -k 5 $limit "$cli" list --json >"$work/cli-list.json" 2>"$work/cli-list.err"
status=$?
listed=$(events "$work/cli-list.json" unit action upgrade)
[ "$status" -eq 0 ] && [ "$listed" = "$four" ] && pass "list names the four units, each to be upgraded" ||
    { fail "list (exit $status) names to be upgraded: $listed"; cat "$work/cli-list.json" "$work/cli-list.err"; }

timeout -k 5 $limit "$cli" upgrade --all --json >"$work/cli-upgrade.json" 2>"$work/cli-upgrade.err"
status=$?
upgraded=$(events "$work/cli-upgrade.json" result outcome upgraded)
written=0
for i in 1 2 3 4; do
    flash_holds_image "$state/unit-$i" && written=$((written + 1))
done
after=""
for p in 1 2 3 4; do after="$after $(devnum $p)"; done
if [ "$status" -ne 0 ] || [ "$written" -ne 4 ] || [ "$upgraded" != "$four" ]; then
    fail "upgrade --all (exit $status) left $written of the four units holding the image; upgraded: $upgraded"
    grep -v '"percent"' "$work/cli-upgrade.json"
    cat "$work/cli-upgrade.err"
else
    pass "upgrade --all wrote the four units together, each told upgraded and its flash holding the image"
fi
renewed=0
for p in 1 2 3 4; do
    b=$(echo "$before" | cut -d' ' -f$((p + 1)))
    a=$(echo "$after" | cut -d' ' -f$((p + 1)))
    [ -n "$a" ] && [ "$a" != "$b" ] && renewed=$((renewed + 1))
done
[ "$renewed" -eq 4 ] && pass "each unit came back from its leave as a new device" ||
    fail "device numbers before:$before, after:$after"

# Verified, then asked again: nothing to do, and nothing written
stamps() { for i in 1 2 3 4; do stat -c %y "$state/unit-$i/flash.bin"; done; }
written_at=$(stamps)
timeout -k 5 $limit "$cli" verify --all >"$work/cli-verify.log" 2>&1
status=$?
[ "$status" -eq 0 ] && pass "verify --all finds the four units holding the image" ||
    { fail "verify --all (exit $status):"; cat "$work/cli-verify.log"; }
timeout -k 5 $limit "$cli" upgrade --all >"$work/cli-again.log" 2>&1
status=$?
[ "$status" -eq 3 ] && [ "$(stamps)" = "$written_at" ] &&
    pass "upgrade --all again has nothing to do and writes nothing" ||
    { fail "upgrade --all again (exit $status), flash written since: $([ "$(stamps)" = "$written_at" ] && echo no || echo yes)"
        cat "$work/cli-again.log"; }

for s in $servers; do kill "$s" 2>/dev/null; done
for s in $servers; do wait "$s" 2>/dev/null; done
[ "$failures" -eq 0 ]
