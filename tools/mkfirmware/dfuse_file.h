#pragma once

#include <QByteArray>

#include <cstdint>

namespace mkfirmware {

// The CRC of the DFU file suffix: reflected CRC-32 (polynomial 0xEDB88320), started at
// 0xFFFFFFFF and, unlike zlib's, not inverted at the end.
uint32_t dfu_suffix_crc(const QByteArray& data);

// Wraps a raw flash image into a DfuSe file: one target for alternate setting 0 with one
// element at `address`, followed by the DFU suffix with its CRC.
QByteArray make_dfuse_file(const QByteArray& image, uint32_t address);

} // namespace mkfirmware
