// The firmware information block decoded a second time, straight from its byte layout and without the device
// library, so that the harness can require the library's record to agree with it field by field.
//
//   offset 0      begin marker 12 47 23 01
//          4      identity: type byte, three further bytes
//          8      name, 32-byte text field
//          40     revision, 32-byte text field
//          72     N pairs of 32-byte text fields, key then value
//          72+64N end marker 13 47 23 01
//
// Both markers are the first of their kind in the data and lie at or before offset 1948.
#pragma once

#include "reference_identity.h"

#include <QPair>
#include <QString>
#include <QVector>

#include <array>
#include <cstddef>
#include <cstdint>

namespace reference {

inline constexpr std::array<std::uint8_t, 4> fw_begin_marker{{0x12, 0x47, 0x23, 0x01}};
inline constexpr std::array<std::uint8_t, 4> fw_end_marker{{0x13, 0x47, 0x23, 0x01}};
inline constexpr int fw_last_marker_offset = 1948;
inline constexpr int fw_text_field = 32;

struct FwInfo
{
    bool valid = false;
    Identity product;
    QString name;
    QString revision;
    QVector<QPair<QString, QString>> details;
    QVector<Message> messages;
};

inline int first_marker(const std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& marker)
{
    for (std::size_t at = 0; at + marker.size() <= size; ++at) {
        if (marker_at(data, at, marker))
            return static_cast<int>(at);
    }
    return -1;
}

// The length of the text in the field at data + pos: up to the first NUL, or to the end of the data when the
// field is cut short there; -1 when all 32 bytes are there and none is NUL.
inline int text_length(const std::uint8_t* data, std::size_t size, long long pos)
{
    if (pos < 0 || static_cast<unsigned long long>(pos) >= size)
        return 0;
    const std::size_t start = static_cast<std::size_t>(pos);
    for (std::size_t i = 0; i < static_cast<std::size_t>(fw_text_field); ++i) {
        if (start + i == size || data[start + i] == 0)
            return static_cast<int>(i);
    }
    return -1;
}

inline QString text_field(const std::uint8_t* data, std::size_t size, long long pos)
{
    const int length = text_length(data, size, pos);
    if (length <= 0)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(data + pos), length);
}

inline FwInfo decode_fw_info(const std::uint8_t* data, std::size_t size)
{
    FwInfo info;
    const int begin = first_marker(data, size, fw_begin_marker);
    const int end = first_marker(data, size, fw_end_marker);
    if (begin < 0 || end < 0) {
        info.messages.append({QtDebugMsg, QStringLiteral("index_beg =  %1 index_end =  %2").arg(begin).arg(end)});
        return info;
    }
    if (begin > fw_last_marker_offset || end > fw_last_marker_offset)
        return info;
    const int pair_bytes = end - begin - 72;
    if (pair_bytes < 0 || pair_bytes % 64 != 0) {
        info.messages.append({QtDebugMsg, QStringLiteral("index_beg =  %1 index_end =  %2 nr_of_pair_bytes = %3")
                                              .arg(begin)
                                              .arg(end)
                                              .arg(pair_bytes)});
        return info;
    }
    info.product = identity_from(data[begin + 4], data + begin + 5);
    info.name = text_field(data, size, begin + 8);
    info.revision = text_field(data, size, begin + 40);
    for (int pair = 0; pair < pair_bytes / 64; ++pair) {
        const int key_at = begin + 72 + 64 * pair;
        const QString key = text_field(data, size, key_at);
        const QString value = text_field(data, size, key_at + 32);
        if (key.isEmpty() || value.isEmpty())
            break;
        info.details.append(qMakePair(key, value));
    }
    info.valid = true;
    return info;
}

inline QString padded_to_31(QString text)
{
    while (text.size() < 31)
        text += QLatin1Char(' ');
    return text;
}

inline QString text_of(const FwInfo& info)
{
    QString text = QStringLiteral("FW info:\n");
    if (!info.valid)
        return text + QStringLiteral("\tInvalid");
    text += QStringLiteral("  Type: ") + text_of(info.product) + QLatin1Char('\n');
    text += QStringLiteral("  Name: ") + info.name + QLatin1Char('\n');
    text += QStringLiteral("  Rev.: ") + info.revision + QLatin1Char('\n');
    text += QStringLiteral("  Details:");
    for (const auto& pair : info.details)
        text += QStringLiteral("\n    ") + padded_to_31(pair.first) + QStringLiteral(": ") + padded_to_31(pair.second);
    return text;
}

} // namespace reference
