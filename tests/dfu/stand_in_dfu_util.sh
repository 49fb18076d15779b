# A stand-in for dfu-util 0.11 that answers from the same state directory as the
# virtual unit ($VUNIT_STATE_DIR/<unit>/{serial,flash.bin,otp.bin}): it lists the
# units, uploads from offset 0 of a memory, and downloads to the start of flash, of the one
# unit attached or the one -S names. A unit with fault-access-denied is reported on standard
# error and not listed, as without a udev rule.
LC_ALL=C
export LC_ALL
S="$VUNIT_STATE_DIR"
printf 'dfu-util 0.11\n\n'
mode= alt= range= file= serial_wanted=
while [ $# -gt 0 ]; do
    case "$1" in
    -V) exit 0 ;;
    -l) mode=list ;;
    -d) shift ;;
    -a) alt=$2; shift ;;
    -s) range=$2; shift ;;
    -U) mode=upload; file=$2; shift ;;
    -D) mode=download; file=$2; shift ;;
    -S) serial_wanted=$2; shift ;;
    esac
    shift
done
units=
count=0
for u in "$S"/*/; do
    [ -d "$u" ] || continue
    if [ -n "$serial_wanted" ] && [ "$mode" != list ] && [ "$(cat "$u/serial" 2>/dev/null)" != "$serial_wanted" ]; then
        continue
    fi
    units="$units ${u%/}"
    count=$((count + 1))
done
if [ "$mode" = list ]; then
    n=0
    for u in $units; do
        n=$((n + 1))
        if [ -e "$u/fault-access-denied" ]; then
            printf 'dfu-util: Cannot open DFU device 0483:df11 found on devnum %d (LIBUSB_ERROR_ACCESS)\n' "$n" >&2
            continue
        fi
        serial=$(cat "$u/serial" 2>/dev/null)
        [ -n "$serial" ] || serial=UNKNOWN
        for a in 3 2 1 0; do
            case $a in
            0) name='@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg' ;;
            1) name='@Option Bytes  /0x1FFFC000/01*016 e' ;;
            2) name='@OTP Memory /0x1FFF7800/01*512 e,01*016 e' ;;
            3) name='@Device Feature/0xFFFF0000/01*004 e' ;;
            esac
            printf 'Found DFU: [0483:df11] ver=2200, devnum=%d, cfg=1, intf=0, path="1-%d", alt=%d, name="%s", serial="%s"\n' \
                "$n" "$n" "$a" "$name" "$serial"
        done
    done
    exit 0
fi
if [ "$count" -eq 0 ]; then
    echo "dfu-util: No DFU capable USB device available" >&2
    exit 74
fi
if [ "$count" -gt 1 ]; then
    echo "dfu-util: More than one DFU capable USB device found! Try \`--list' and specify the serial number or disconnect all but one device" >&2
    exit 74
fi
unit=${units# }
case $alt in
0) memory="$unit/flash.bin" ;;
2) memory="$unit/otp.bin" ;;
*) echo "dfu-util: unsupported alternate setting" >&2; exit 74 ;;
esac
if [ "$mode" = upload ]; then
    if [ -e "$file" ]; then
        echo "dfu-util: Cannot open file $file for writing: File exists" >&2
        exit 73
    fi
    length=${range#*:}
    head -c "$length" "$memory" > "$file"
    echo "Upload done."
    exit 0
fi
if [ "$mode" = download ]; then
    dd if="$file" of="$memory" conv=notrunc 2>/dev/null || exit 74
    echo "File downloaded successfully"
    exit 0
fi
exit 64
