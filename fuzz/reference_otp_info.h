// The OTP identity decoded a second time, straight from its byte layout and without the device library, so that
// the harness can require the library's record to agree with it field by field.
//
// The area is made of 16-byte slots; the record in force is the last occurrence of the marker 11 47 23 01 at any
// alignment, and it counts only when that occurrence starts a slot before offset 498 and its 16 bytes are all
// there:
//   offset 0   marker
//          4   identity: type byte (0x23 is read as 0x2B), three further bytes
//          8   eight bytes kept as read
#pragma once

#include "reference_identity.h"

#include <QString>
#include <QVector>
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <cstdint>

namespace reference {

inline constexpr std::array<std::uint8_t, 4> otp_marker{{0x11, 0x47, 0x23, 0x01}};
inline constexpr std::size_t otp_slot = 16;
inline constexpr std::size_t otp_first_rejected_offset = 498;
inline constexpr std::uint8_t otp_legacy_GRNT_byte = 0x23;
inline constexpr std::uint8_t otp_GRNT_byte = 0x2B;

struct OtpInfo
{
    Identity product;
    std::array<std::uint8_t, 8> data{};
    bool marker_valid = false;
    bool blank = false;
    QVector<Message> messages;
};

inline OtpInfo decode_otp_info(const std::uint8_t* data, std::size_t size)
{
    OtpInfo info;
    bool erased = true;
    for (std::size_t i = 0; i < size; ++i)
        erased = erased && data[i] == 0xFF;
    if (erased) {
        info.blank = true;
        return info;
    }

    std::size_t at = size;
    for (std::size_t i = size >= otp_marker.size() ? size - otp_marker.size() + 1 : 0; i-- > 0;) {
        if (marker_at(data, i, otp_marker)) {
            at = i;
            break;
        }
    }
    // The data shorter than the area may cut the record in force short: such a record counts as misplaced.
    if (at == size || at % otp_slot != 0 || at >= otp_first_rejected_offset || size - at < otp_slot)
        return info;

    const std::uint8_t* record = data + at;
    const std::uint8_t type_byte = record[4] == otp_legacy_GRNT_byte ? otp_GRNT_byte : record[4];
    info.product = identity_from(type_byte, record + 5);
    for (std::size_t i = 0; i < info.data.size(); ++i)
        info.data[i] = record[8 + i];

    if (!type_is_valid(info.product.type)) {
        info.messages.append({QtInfoMsg, QStringLiteral("Device not used, has invalid info in its OTP info.")});
        return info;
    }
    if (!type_is_known(info.product.type)) {
        info.messages.append({QtInfoMsg, QStringLiteral("Unknown device type according to OTP info,  \"") +
                                             text_of(info.product) + QLatin1Char('"')});
        info.product.type = type_invalid;
        return info;
    }
    info.marker_valid = true;
    return info;
}

inline QString text_of(const OtpInfo& info)
{
    return QStringLiteral("OTP info:\nMarker ") + QLatin1String(info.marker_valid ? "valid" : "invalid") +
           QStringLiteral("\nProduct: ") + text_of(info.product) + QLatin1Char('\n');
}

} // namespace reference
