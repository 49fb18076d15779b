/*
 * Builds a DfuSe file in memory by appending prefix, target prefix, element and suffix to one byte
 * array, with every number in little-endian order. The sizes are computed first, because they are
 * written ahead of the data they count. The CRC goes last, since it covers everything before it.
 */
#include "dfuse_file.h"

#include <QtEndian>

#include <zlib.h>

namespace mkfirmware {

namespace {

constexpr uint16_t suffix_bcd_device = 0xFFFF; // "any device release"
constexpr uint16_t suffix_product = 0xDF11;
constexpr uint16_t suffix_vendor = 0x0483;
constexpr uint16_t suffix_bcd_dfu = 0x011A; // DfuSe extensions
constexpr int suffix_length = 16;
constexpr int target_name_size = 255;
constexpr char target_name[] = "Internal Flash";

template<typename T> void append_le(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, int(sizeof bytes));
}

void append_u16(QByteArray& out, uint16_t value)
{
    append_le(out, value);
}

void append_u32(QByteArray& out, uint32_t value)
{
    append_le(out, value);
}

} // namespace

uint32_t dfu_suffix_crc(const QByteArray& data)
{
    // zlib inverts the register at the start and at the end; the suffix keeps it uninverted at the end.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size()));
    return ~uint32_t(crc);
}

QByteArray make_dfuse_file(const QByteArray& image, uint32_t address)
{
    // The 8 is the element's own address and size words. A 1000-byte image gives an element of
    // 1008, a DFU image size of 11 + 274 + 1008 = 1293 and a file of 1309 bytes.
    const uint32_t element_size = 8 + uint32_t(image.size());
    const uint32_t target_size = element_size;
    const uint32_t prefix_size = 11;
    // 6 signature, 1 alternate setting, 4 named flag, 255 name, 4 size and 4 element count.
    // Changing a field below means changing this sum too.
    const uint32_t target_prefix_size = 274;
    const uint32_t dfu_image_size = prefix_size + target_prefix_size + target_size;

    QByteArray out;
    out.reserve(int(dfu_image_size) + suffix_length);

    out.append("DfuSe", 5);
    out.append(char(0x01)); // format version
    // This size includes the prefix itself but not the 16-byte suffix.
    append_u32(out, dfu_image_size);
    out.append(char(1)); // number of targets

    out.append("Target", 6);
    out.append(char(0)); // alternate setting
    append_u32(out, 1);  // the target is named
    QByteArray name(target_name_size, '\0');
    // Replaces 14 zero bytes with 14 characters, so the field keeps its fixed length.
    name.replace(0, int(sizeof target_name) - 1, target_name);
    out.append(name);
    append_u32(out, target_size);
    append_u32(out, 1); // number of elements

    append_u32(out, address);
    append_u32(out, uint32_t(image.size()));
    out.append(image);

    append_u16(out, suffix_bcd_device);
    append_u16(out, suffix_product);
    append_u16(out, suffix_vendor);
    append_u16(out, suffix_bcd_dfu);
    out.append("UFD", 3);
    out.append(char(suffix_length));
    // The argument is evaluated before the append, so the CRC covers the first 12 suffix bytes but
    // not itself.
    append_u32(out, dfu_suffix_crc(out));
    return out;
}

} // namespace mkfirmware
