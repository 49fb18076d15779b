#!/bin/sh
# Builds listdevs, testlibusb and xusb from Debian's libusb-1.0 source package against the
# virtual unit and runs them over two units: programs nobody on the project wrote must load
# and get libusb's answers.
#   libusb_examples.sh VUNIT_LIB_DIR WORK_DIR
# The source is fetched once into WORK_DIR with apt-get source: through the machine's deb-src
# entries when it has them, otherwise through a private source list made from its deb entries
# (the system's apt configuration is left as it is). Without the package the test is skipped
# (exit 77).
set -eu

lib_dir=$1
work=$2
mkdir -p "$work"
cd "$work"

skip() {
    echo "SKIP: $*" >&2
    exit 77
}

find_source() {
    for d in libusb-1.0-*/examples; do
        [ -f "$d/xusb.c" ] && { dirname "$d"; return 0; }
    done
    return 1
}

fetch_source() {
    command -v apt-get >/dev/null 2>&1 || skip "no apt-get to fetch libusb-1.0's source package"
    command -v dpkg-source >/dev/null 2>&1 || skip "dpkg-source (dpkg-dev) is not installed"
    apt-get source -qq libusb-1.0 >fetch.log 2>&1 && return 0
    # No deb-src entries: the same archives, asked for their sources, in a private list
    apt_dir=$work/apt
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial"
    : >"$apt_dir/sources.list"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources.list"
    fi
    for f in /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >"$apt_dir/parts/$(basename "$f")"
    done
    opts="-o Dir::Etc::SourceList=$apt_dir/sources.list -o Dir::Etc::SourceParts=$apt_dir/parts
          -o Dir::State::Lists=$apt_dir/lists"
    # shellcheck disable=SC2086
    apt-get $opts update >>fetch.log 2>&1 || skip "apt-get update of the source lists failed (see $work/fetch.log)"
    # shellcheck disable=SC2086
    apt-get $opts source -qq libusb-1.0 >>fetch.log 2>&1 || skip "apt-get source libusb-1.0 failed (see $work/fetch.log)"
}

src=$(find_source) || { fetch_source; src=$(find_source) || skip "libusb-1.0's source has no examples/xusb.c"; }
echo "libusb examples from $work/$src"

cflags=$(pkg-config --cflags libusb-1.0 2>/dev/null) || skip "libusb-1.0-0-dev (pkg-config libusb-1.0) is not installed"
mkdir -p bin
for prog in listdevs testlibusb xusb; do
    # linked against the virtual unit alone: a function it lacks fails the link
    # shellcheck disable=SC2086
    cc -O1 -w $cflags -o "bin/$prog" "$src/examples/$prog.c" -L"$lib_dir" -lusb-1.0 \
        -Wl,-rpath,"$lib_dir" -Wl,-z,now || { echo "FAIL: $prog does not build over the virtual unit" >&2; exit 1; }
done

state=$work/state
rm -rf "$state"
mkdir -p "$state/a" "$state/b"
printf 'SER-A\n' >"$state/a/serial"
# bytes of 0x80 and above: libusb's ASCII strings show each non-ASCII character as '?'
printf 'B\303\251\342\202\254Z\n' >"$state/b/serial"
export VUNIT_STATE_DIR="$state" LD_LIBRARY_PATH="$lib_dir"

failed=0
expect() { # NAME OUTPUT_FILE FIXED_STRING...
    name=$1 file=$2
    shift 2
    for line in "$@"; do
        if ! grep -qF -- "$line" "$file"; then
            echo "FAIL: $name printed no line with \"$line\":" >&2
            cat "$file" >&2
            failed=1
        fi
    done
}
refuse() { # NAME OUTPUT_FILE FIXED_STRING
    if grep -qF -- "$3" "$2"; then
        echo "FAIL: $1 printed \"$3\":" >&2
        cat "$2" >&2
        failed=1
    fi
}
run() { # NAME OUTPUT_FILE PROGRAM ARGS...
    name=$1 file=$2
    shift 2
    "$@" >"$file" 2>&1 || { echo "FAIL: $name exited with $?:" >&2; cat "$file" >&2; failed=1; }
}

run listdevs listdevs.out bin/listdevs
expect listdevs listdevs.out "0483:df11 (bus 1, device 1) path: 1" "0483:df11 (bus 1, device 2) path: 2"

run testlibusb testlibusb.out bin/testlibusb -v
expect testlibusb testlibusb.out \
    "Dev (bus 1, device 1): 0483 - DF11 speed: 12M" "Dev (bus 1, device 2): 0483 - DF11 speed: 12M" \
    "Manufacturer:              STMicroelectronics" "Product:                   STM32  BOOTLOADER" \
    "Serial Number:             SER-A" "Serial Number:             B??Z" \
    "bInterfaceClass:       254" "bAlternateSetting:     3" "bNumInterfaces:          1"

run xusb xusb.out bin/xusb -i 0483:df11
expect xusb xusb.out "speed: 12 Mbit/s (USB FullSpeed)" "VID:PID: 0483:DF11" "bcdDevice: 2200" \
    "Reading BOS descriptor: no descriptor" "Class.SubClass.Protocol: FE.01.02" \
    "Claiming interface 0..." "String (0x01): \"STMicroelectronics\"" "String (0x02): \"STM32  BOOTLOADER\"" \
    "Releasing interface 0..." "Closing device..."
refuse xusb xusb.out "Failed."

[ "$failed" -eq 0 ] || exit 1
echo "listdevs, testlibusb and xusb ran over the virtual unit"
