#!/usr/bin/env python3
"""Python's pyusb (libusb1 backend) loads the virtual unit's library, lists two units and reads
their strings and status: usage: pyusb_strings.py LIBRARY"""
import os
import sys
import tempfile

try:
    import usb.backend.libusb1
    import usb.core
    import usb.util
except ImportError as e:
    sys.exit(f"FAIL: pyusb is not installed (python3-usb, see scripts/install-deps.sh): {e}")

ALT_NAMES = [
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
    "@Device Feature/0xFFFF0000/01*004 e",
]
SERIALS = {"a": "315A28A0B956", "b": "B\u00e9\u20acZ"}

failures = []


def expect(what, got, wanted):
    if got != wanted:
        failures.append(f"{what}: {got!r}, expected {wanted!r}")


def main(library):
    with tempfile.TemporaryDirectory() as state:
        for unit, serial in SERIALS.items():
            os.mkdir(os.path.join(state, unit))
            with open(os.path.join(state, unit, "serial"), "w", encoding="utf-8") as f:
                f.write(serial + "\n")
        os.environ["VUNIT_STATE_DIR"] = state
        backend = usb.backend.libusb1.get_backend(find_library=lambda name: library)
        if backend is None:
            sys.exit(f"FAIL: pyusb's libusb1 backend does not load {library}")
        units = list(usb.core.find(find_all=True, backend=backend, idVendor=0x0483, idProduct=0xDF11))
        expect("units found", len(units), 2)
        serials = set()
        for dev in units:
            expect("bcdUSB", dev.bcdUSB, 0x0100)
            expect("bcdDevice", dev.bcdDevice, 0x2200)
            expect("manufacturer", dev.manufacturer, "STMicroelectronics")
            expect("product", dev.product, "STM32  BOOTLOADER")
            serials.add(dev.serial_number)
            names = [usb.util.get_string(dev, alt.iInterface) for alt in dev.get_active_configuration()]
            expect("alternate settings", names, ALT_NAMES)
            expect("device status (self-powered)", list(dev.ctrl_transfer(0x80, 0, 0, 0, 2)), [1, 0])
            usb.util.dispose_resources(dev)
        expect("serial numbers", serials, set(SERIALS.values()))
    if failures:
        sys.exit("FAIL: " + "\n".join(failures))
    print(f"pyusb listed {len(units)} units over {library} and read their strings")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
