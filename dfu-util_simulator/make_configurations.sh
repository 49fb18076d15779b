#!/bin/sh
# Makes the named configurations of the simulator: each a complete state directory of the virtual
# unit (one directory per unit with serial, flash.bin, otp.bin and fault files; see vunit/README.md).
# Every unit has a serial number of its own, so that the tool sees a switch of configurations as
# another unit plugged in; the build fails when two units share one. Every unit also holds the
# marker file by which dfu-util_simulator.sh knows the unit directories it may replace.
#
#   make_configurations.sh MKFIRMWARE FIRMWARE_BIN OUTDIR
#
# FIRMWARE_BIN is the firmware the tool carries (its product JADE); "up-to-date" holds it, the
# others hold images made here. OUTDIR is replaced as a whole.
set -eu

if [ $# -ne 3 ]; then
    echo "usage: $0 MKFIRMWARE FIRMWARE_BIN OUTDIR" >&2
    exit 64
fi
mkfirmware="$1"
firmware_bin="$2"
outdir="$3"

flash_size=1048576
image_size=98304
# Known to dfu-util_simulator.sh by the same name
unit_marker=.simulated-unit

work="$outdir.making.$$"
rm -rf "$work"
mkdir -p "$work/.images"
trap 'rm -rf "$work"' EXIT
images="$work/.images"

# A flash of the unit's real size: the image at 0x08000000, the rest erased. An image larger than the flash fails
# the build (head -c would read a negative count as "all but the last bytes" of an endless input).
flash_from() {
    size=$(wc -c < "$1")
    if [ "$size" -gt "$flash_size" ]; then
        echo "$0: $1 holds $size bytes, more than the $flash_size bytes of the unit's flash" >&2
        exit 1
    fi
    { cat "$1"; head -c $((flash_size - size)) /dev/zero | tr '\000' '\377'; } > "$2"
}

"$mkfirmware" image --type JADE --revision 1.3.0 --size $image_size --bin "$images/jade-1.3.0.bin"
"$mkfirmware" image --type MRBL --revision 2.0.1 --size $image_size --bin "$images/mrbl-2.0.1.bin"
"$mkfirmware" image --type 0x99 --revision 1.0.0 --name Prototype --size $image_size --bin "$images/0x99-1.0.0.bin"
"$mkfirmware" otp --type JADE --size 528 --out "$images/otp-jade.bin"
"$mkfirmware" otp --type MRBL --size 528 --out "$images/otp-mrbl.bin"
"$mkfirmware" otp --type 0x99 --size 528 --out "$images/otp-0x99.bin"
"$mkfirmware" otp --blank --size 528 --out "$images/otp-blank.bin"
head -c $flash_size /dev/zero | tr '\000' '\377' > "$images/erased.bin"

# unit CONFIG UNIT SERIAL OTP FLASH_IMAGE  (SERIAL "-": no serial number)
unit() {
    d="$work/$1/$2"
    mkdir -p "$d"
    echo "A unit made by make_configurations.sh; loading a configuration replaces it." > "$d/$unit_marker"
    if [ "$3" != "-" ]; then
        printf '%s\n' "$3" > "$d/serial"
    fi
    cp "$images/$4" "$d/otp.bin"
    if [ "$5" = erased.bin ]; then
        cp "$images/erased.bin" "$d/flash.bin"
    elif [ "$5" = embedded ]; then
        flash_from "$firmware_bin" "$d/flash.bin"
    else
        flash_from "$images/$5" "$d/flash.bin"
    fi
}

# fault CONFIG UNIT FILE CONTENT
fault() {
    printf '%s\n' "$4" > "$work/$1/$2/$3"
}

unit upgradable unit-1 3276365C3436 otp-jade.bin jade-1.3.0.bin
unit up-to-date unit-1 F4412414DC51 otp-jade.bin embedded
unit blank-otp unit-1 B52C254A6389 otp-blank.bin jade-1.3.0.bin
unit other-product unit-1 E35203DA2BB2 otp-mrbl.bin mrbl-2.0.1.bin
unit unknown-type unit-1 D22E399AEE87 otp-0x99.bin 0x99-1.0.0.bin
unit no-firmware unit-1 D31911C4CEE2 otp-jade.bin erased.bin
unit two-units unit-1 35EA02344234 otp-jade.bin jade-1.3.0.bin
unit two-units unit-2 206A36A5414E otp-jade.bin jade-1.3.0.bin
mkdir -p "$work/no-unit"
unit no-serial unit-1 - otp-jade.bin jade-1.3.0.bin

# The faults act in every dfu-util run while their files are there
unit download-fails unit-1 E981CB0ADEAC otp-jade.bin jade-1.3.0.bin
fault download-fails unit-1 fault-download-error "3 6"
unit unplugged-during-download unit-1 9E12B401AA87 otp-jade.bin jade-1.3.0.bin
fault unplugged-during-download unit-1 fault-vanish-download 10
unit verify-differs unit-1 A37984AE7B21 otp-jade.bin jade-1.3.0.bin
fault verify-differs unit-1 fault-readback 4096
unit access-denied unit-1 B1495D483FC5 otp-jade.bin jade-1.3.0.bin
fault access-denied unit-1 fault-access-denied ""
unit no-driver unit-1 6D2F8A41C3E7 otp-jade.bin jade-1.3.0.bin
fault no-driver unit-1 fault-no-driver ""
unit read-protected unit-1 C4E81F0B7A19 otp-jade.bin jade-1.3.0.bin
fault read-protected unit-1 read-protected ""
# Kept from the run before, until dfu-util clears it: dfuERROR, errFIRMWARE ("firmware is corrupt")
unit starts-in-error unit-1 5B0D73E2C9A4 otp-jade.bin jade-1.3.0.bin
fault starts-in-error unit-1 dfu-state "10 10"
# Not a fault of the unit: dfu-util_simulator.sh, loading it, starts another program that claims the unit for
# that long
unit busy unit-1 8F36A1D5E072 otp-jade.bin jade-1.3.0.bin
fault busy unit-1 held-ms 15000
# The same on Windows, where WinUSB lets one program at a time open the unit: the listing is refused access to it
unit busy-windows unit-1 2C7E5B90D14A otp-jade.bin jade-1.3.0.bin
fault busy-windows unit-1 held-ms 15000
fault busy-windows unit-1 fault-open-exclusive ""

shared=$(cat "$work"/*/*/serial | sort | uniq -d)
if [ -n "$shared" ]; then
    echo "$0: serial numbers used by more than one unit: $(echo "$shared" | tr "\n" " ")" >&2
    exit 1
fi

rm -rf "$images"
rm -rf "$outdir"
mv "$work" "$outdir"
trap - EXIT
