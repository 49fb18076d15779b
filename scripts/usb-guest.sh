#!/bin/sh
# usb-guest.sh [--uid N] [--unit STATE_DIR]... [--rw DIR]... -- COMMAND [ARGS...]
#
# Runs COMMAND on a real USB stack: a QEMU guest boots Debian's kernel with this machine's file system at the same
# paths, read-only below an overlay in the guest's memory, plugs every unit of each --unit state directory (the
# virtual unit's format) into the guest's bus as a USB device, and runs COMMAND in the current directory with user
# and group id N (0 by default), a HOME and TMPDIR of its own, systemd-udevd running and the package's udev rule in
# force. Each --unit and --rw directory is shared writable at its own path, so what the guest leaves there (a unit's
# flash, the command's files) is on this machine afterwards. Prints COMMAND's output and exits with its exit code;
# 125 when the guest itself failed.
#
# The units are served by vunit-usbip from the build (QUORVEL_VUNIT_USBIP, default ./build/vunit/vunit-usbip).
# QUORVEL_USB_GUEST_KVM=1 tries KVM first (for at most QUORVEL_USB_GUEST_KVM_LIMIT seconds to come up, 10 by
# default), then falls back to TCG. QUORVEL_USB_GUEST_LIMIT (600 seconds by default) limits the whole guest.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
uid=0
units=""
shares=""
usage() {
    echo "usage: $0 [--uid N] [--unit STATE_DIR]... [--rw DIR]... -- COMMAND [ARGS...]" >&2
    exit 2
}
absolute() {
    [ -d "$1" ] || { echo "$0: '$1' is not a directory" >&2; exit 2; }
    (cd "$1" && pwd -P)
}
while [ $# -gt 0 ]; do
    case "$1" in
    --uid)
        [ $# -ge 2 ] || usage
        case "$2" in '' | *[!0-9]*) usage ;; esac
        uid=$2
        shift
        ;;
    --unit)
        [ $# -ge 2 ] || usage
        d=$(absolute "$2")
        units="$units $d"
        shares="$shares $d"
        shift
        ;;
    --rw)
        [ $# -ge 2 ] || usage
        shares="$shares $(absolute "$2")"
        shift
        ;;
    --) shift; break ;;
    *) usage ;;
    esac
    shift
done
[ $# -ge 1 ] || usage
for d in $shares; do
    case "$d" in *[!A-Za-z0-9_./+-]*) echo "$0: '$d': only plain path names can be shared" >&2; exit 2 ;; esac
done

"$root/scripts/install-deps.sh" --usb >&2
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-upgrade
kernel_dir=$(ls -d "$cache"/usb-guest-linux-image-*/ 2>/dev/null | sort -V | tail -n 1)
kernel_dir=${kernel_dir%/}
[ -f "$kernel_dir/complete" ] || { echo "$0: the guest's kernel is missing from $cache" >&2; exit 125; }
release=$(cat "$kernel_dir/release")
modules=$kernel_dir/root
usbip=${QUORVEL_VUNIT_USBIP:-$root/build/vunit/vunit-usbip}
if [ -n "$units" ] && [ ! -x "$usbip" ]; then
    echo "$0: $usbip is missing: build the project first (./test.sh)" >&2
    exit 125
fi
usbip=$(cd "$(dirname "$usbip")" && pwd -P)/$(basename "$usbip")

# The initramfs: busybox and the modules that reach the host's files; rebuilt when this script changes
stamp=$(cat "$0" | md5sum | cut -c1-12)
initrd=$cache/usb-guest-initrd-$release-$stamp.gz
if [ ! -f "$initrd" ]; then
    work=$(mktemp -d)
    mkdir -p "$work/bin" "$work/mods" "$work/proc" "$work/sys" "$work/dev" "$work/host" "$work/mem" "$work/new"
    cp /bin/busybox "$work/bin/busybox"
    for m in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci netfs fscache 9pnet \
        9pnet_virtio 9p overlay; do
        f=$(find "$modules/lib/modules/$release" -name "$m.ko*" | head -n 1)
        [ -n "$f" ] || { echo "$0: module $m is missing" >&2; rm -rf "$work"; exit 125; }
        case "$f" in
        *.xz) xz -dc "$f" >"$work/mods/$m.ko" ;;
        *) cp "$f" "$work/mods/$m.ko" ;;
        esac
    done
    sed -n '/^#INIT-BEGIN$/,/^#INIT-END$/p' "$0" | sed '1d;$d' >"$work/init"
    chmod 755 "$work/init"
    (cd "$work" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd.part"
    rm -f "$cache"/usb-guest-initrd-*.gz
    mv "$initrd.part" "$initrd"
    rm -rf "$work"
fi

# What the guest is told: the command, its directory and user, the units and the shares, one file in a directory
# of this run's own that the guest reads over 9p and writes its result into
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
{
    printf 'uid=%s\n' "$uid"
    printf 'cwd=%s\n' "$(pwd -P)"
    printf 'modules=%s\nrelease=%s\n' "$modules" "$release"
    printf 'usbip=%s\n' "$usbip"
    printf 'rules=%s\n' "$root/packaging/70-quorvel-upgrade.rules"
    printf "units='%s'\n" "$units"
    printf "shares='%s'\n" "$shares"
} >"$run/config"
for a in "$@"; do printf "'%s' " "$(printf '%s' "$a" | sed "s/'/'\\\\''/g")"; done >"$run/argv"
share_args=""
n=0
for d in $shares; do
    share_args="$share_args -virtfs local,path=$d,mount_tag=rw$n,security_model=none"
    n=$((n + 1))
done

guest() {
    # $1: -accel argument. Run in a subshell of its own (in the background, or a pipeline's), which it replaces.
    exec timeout -k 5 "$limit" qemu-system-x86_64 -accel "$1" -m 1536 -smp 2 -nographic -no-reboot -monitor none -serial stdio \
        -kernel "$modules/boot/vmlinuz-$release" -initrd "$initrd" \
        -append "console=ttyS0 panic=-1 quiet loglevel=0 run=$run" \
        -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=$run,mount_tag=run,security_model=none" $share_args
}
# a stated limit on the whole guest, for a command that hangs
limit=${QUORVEL_USB_GUEST_LIMIT:-600}
cpu=tcg
if [ "${QUORVEL_USB_GUEST_KVM:-0}" = 1 ] && [ -w /dev/kvm ]; then
    # a KVM boot was seen to stop in the firmware on this machine kind: it has a limit to come up in
    guest kvm </dev/null >"$run/kvm.log" 2>&1 &
    kvm=$!
    kvm_limit=${QUORVEL_USB_GUEST_KVM_LIMIT:-10}
    waited=0
    while kill -0 "$kvm" 2>/dev/null && ! grep -q 'GUEST-UP$' "$run/kvm.log" && [ "$waited" -lt $((kvm_limit * 10)) ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if grep -q 'GUEST-UP$' "$run/kvm.log"; then
        cpu=kvm
        wait "$kvm" || true
        tr -d '\r' <"$run/kvm.log" | sed '0,/GUEST-UP$/d; /^\[ *[0-9.]*\] reboot: Power down$/d'
    else
        kill "$kvm" 2>/dev/null || true
        wait "$kvm" 2>/dev/null || true
        rm -f "$run/status"
    fi
fi
if [ "$cpu" = tcg ]; then
    guest tcg </dev/null 2>&1 | tr -d '\r' | sed '0,/GUEST-UP$/d; /^\[ *[0-9.]*\] reboot: Power down$/d'
fi
if [ ! -f "$run/status" ]; then
    echo "$0: the guest did not run the command" >&2
    [ ! -f "$run/guest.log" ] || cat "$run/guest.log" >&2
    exit 125
fi
exit "$(cat "$run/status")"

# The guest's /init (busybox sh), cut from here into the initramfs
#INIT-BEGIN
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci netfs fscache 9pnet 9pnet_virtio \
    9p overlay; do
    insmod /mods/$m.ko
done
run=$(sed -n 's/.*run=\([^ ]*\).*/\1/p' /proc/cmdline)
fail() {
    echo "guest: $*" >>/new$run/guest.log 2>/dev/null || echo "guest: $*"
    poweroff -f
}
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose host /host || fail "no host file system"
# the host's files, read-only, below an overlay in the guest's memory
mount -t tmpfs -o mode=755 mem /mem
mkdir -p /mem/upper /mem/work
mount -t overlay overlay -o lowerdir=/host,upperdir=/mem/upper,workdir=/mem/work /new || fail "no overlay"
mount -t 9p -o trans=virtio,version=9p2000.L run /new$run || fail "no run directory"
. /new$run/config
n=0
for d in $shares; do
    mount -t 9p -o trans=virtio,version=9p2000.L rw$n /new$d || fail "cannot share $d"
    n=$((n + 1))
done
mount -t proc proc /new/proc || echo "guest: no /proc"
mount -t sysfs sys /new/sys
mount -t devtmpfs dev /new/dev
mkdir -p /new/dev/pts /new/dev/shm
mount -t devpts devpts /new/dev/pts
mount -t tmpfs -o mode=1777 shm /new/dev/shm
mount -t tmpfs -o mode=755 runtime /new/run
echo GUEST-UP
exec chroot /new /bin/sh -c '
run=$1
. $run/config
log=$run/guest.log
fail() { echo "guest: $*" >>$log; /bin/busybox poweroff -f; }
hostname usb-guest
ip link set lo up 2>/dev/null
mkdir -p /etc/udev/rules.d /run/udev
cp "$rules" /etc/udev/rules.d/
/lib/systemd/systemd-udevd --daemon 2>>$log || fail "systemd-udevd did not start"
modprobe -d "$modules" vhci-hcd nr_hcs=1 2>>$log || fail "no vhci-hcd"
udevadm trigger --action=add 2>>$log
udevadm settle --timeout=30 2>>$log
port=0
for state in $units; do
    for unit in $(ls "$state"); do
        [ -d "$state/$unit" ] || continue
        VUNIT_STATE_DIR=$state "$usbip" "$state" "$unit" $port 2>>$log &
        port=$((port + 1))
    done
done
# every unit says when it is on the bus (or away, as its state directory has it), within its own limit
ready=0
while [ "$ready" -lt "$port" ]; do
    ready=$(ls /run/vunit-usbip 2>/dev/null | grep -c "\.ready$" || true)
    failed=$(ls /run/vunit-usbip 2>/dev/null | grep -c "\.failed$" || true)
    [ "$failed" -eq 0 ] || fail "a unit did not enumerate"
    [ "$ready" -ge "$port" ] || sleep 0.02
done
udevadm settle --timeout=30 2>>$log
home=$(mktemp -d /tmp/home.XXXXXX)
chown "$uid:$uid" "$home"
cd "$cwd" || fail "no directory $cwd"
eval "set -- $(cat $run/argv)"
status=0
env HOME=$home TMPDIR=$home XDG_RUNTIME_DIR=$home chroot --userspec="$uid:$uid" --skip-chdir / "$@" 2>&1 ||
    status=$?
echo "$status" >$run/status
sync
/bin/busybox poweroff -f
' sh "$run"
#INIT-END
