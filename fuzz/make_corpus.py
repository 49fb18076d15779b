#!/usr/bin/env python3
"""Writes the seed corpora: the crafted identity layouts the unit tests use."""
import os
import sys

FW_BEGIN = bytes([0x12, 0x47, 0x23, 0x01])
FW_END = bytes([0x13, 0x47, 0x23, 0x01])
OTP_MARKER = bytes([0x11, 0x47, 0x23, 0x01])


def identity(t, e1=0xFF, e2=0xFF, e3=0xFF):
    return bytes([t, e1, e2, e3])


def field(text):
    text = text[:32]
    return text + b"\0" * (32 - len(text))


def fw_head(ident, name, rev, pairs=()):
    out = FW_BEGIN + ident + field(name) + field(rev)
    for key, value in pairs:
        out += field(key) + field(value)
    return out


def fw_block(ident, name, rev, pairs=()):
    return fw_head(ident, name, rev, pairs) + FW_END


def image(size, fill, pieces):
    out = bytearray([fill]) * size
    for at, piece in pieces:
        out[at:at + len(piece)] = piece
    return bytes(out[:size])


PAIRS = [(b"Build date", b"2024-05-17"), (b"Build time", b"12:34:56"), (b"Source rev", b"a1b2c3d4")]
JADE = fw_block(identity(0x24), b"Jade", b"1.4.2", PAIRS)


def shipped(block, size=2048):
    return image(size, 0, [(0, b"\x5a" * 428), (428, block)])


FW_CASES = {
    "shipped_layout": shipped(JADE),
    "erased": b"\xff" * 2048,
    "no_end_marker": image(2048, 0xFF, [(100, fw_head(identity(0x24), b"Jade", b"1"))]),
    "end_after_header": shipped(fw_block(identity(0x24), b"Jade", b"1.4.2")),
    "pair_area_100": fw_head(identity(0x24), b"Jade", b"1") + b"x" * 100 + FW_END,
    "end_before_begin": image(2048, 0, [(10, FW_END), (428, JADE)]),
    "begin_at_1949": image(2048, 0, [(1949, fw_block(identity(0x24), b"Jade", b"1"))]),
    "end_at_1948": image(2048, 0, [(1876, fw_block(identity(0x24), b"Jade", b"1"))]),
    "29_pairs": fw_block(identity(0x24), b"Jade", b"1",
                         [(b"key %d" % k, bytes([0x61 + k % 26]) * 31) for k in range(29)]),
    "second_value_empty": shipped(fw_block(identity(0x24), b"Jade", b"1.4.2",
                                           [PAIRS[0], (b"Build time", b""), PAIRS[2]])),
    "name_without_nul": shipped(fw_block(identity(0x24), b"N" * 32, b"1.4.2", PAIRS)),
    "type_00": shipped(fw_block(identity(0x00), b"Jade", b"1.4.2")),
    "type_99": shipped(fw_block(identity(0x99), b"Jade", b"1.4.2")),
    "extra_not_ff": shipped(fw_block(identity(0x24, 0x01), b"Jade", b"1.4.2", PAIRS)),
}


def otp(pieces, size=512):
    return image(size, 0xFF, pieces)


def record(ident, data=bytes(range(1, 9))):
    return OTP_MARKER + ident + data


OTP_CASES = {
    "erased": b"\xff" * 512,
    "erased_with_lock_bytes": b"\xff" * 528,
    "empty": b"",
    "record_at_0": otp([(0, record(identity(0x24)))]),
    "record_at_16_over_0": otp([(0, record(identity(0x03))), (16, record(identity(0x24)))]),
    "record_at_496": otp([(496, record(identity(0x24)))]),
    "marker_at_8": otp([(8, OTP_MARKER)]),
    "unaligned_last_marker": otp([(0, record(identity(0x24))),
                                  (16, record(identity(0x24), OTP_MARKER + bytes(4)))]),
    "short_record_at_16": otp([(16, OTP_MARKER)], 20),
    "type_23": otp([(0, record(identity(0x23)))]),
    "type_00": otp([(0, record(identity(0x00)))]),
    "type_ff": otp([(0, record(identity(0xFF)))]),
    "type_99": otp([(0, record(identity(0x99)))]),
    "extra_not_ff": otp([(0, record(identity(0x24, 0x01)))]),
    "unknown_over_known": otp([(0, record(identity(0x24))), (32, record(identity(0x99, 0x00, 0x10, 0x20)))]),
}


def write(directory, cases):
    os.makedirs(directory, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    write(os.path.join(root, "fuzz_fw_info"), FW_CASES)
    write(os.path.join(root, "fuzz_otp_info"), OTP_CASES)
