// The four identity bytes that both blocks carry, decoded a second time, straight from their layout and the
// product table, without the device library: the harnesses hold its results against these.
#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <cstdint>

namespace reference {

// A line a decoder logs.
struct Message
{
    QtMsgType type;
    QString text;

    bool operator==(const Message& other) const { return type == other.type && text == other.text; }
};

struct Product
{
    std::uint8_t type;
    const char* code;
    const char* name;
};

// Every type byte with a row, the three that are not products included.
inline constexpr std::array<Product, 11> product_table{{
    {0x00, "invalid", "N/A"},
    {0xFF, "undefined", "?"},
    {0x03, "MRBL", "Stu-40"},
    {0x04, "QRTZ", "Stu-41"},
    {0x2B, "GRNT", "K7"},
    {0x0B, "K7I", "K7 Industrial"},
    {0x84, "SLTE", "M3X"},
    {0x1E, "OPAL", "M30"},
    {0x24, "JADE", "M4"},
    {0x8C, "FLNT", "T20 or T20X"},
    {0xFE, "unknown", "unknown"},
}};

inline constexpr std::uint8_t type_invalid = 0x00;
inline constexpr std::uint8_t type_undefined = 0xFF;
inline constexpr std::uint8_t type_unknown = 0xFE;

inline const Product* row_of(std::uint8_t type)
{
    for (const Product& row : product_table) {
        if (row.type == type)
            return &row;
    }
    return nullptr;
}

// A stored byte without a row stands for a product the table does not know.
inline std::uint8_t type_of_byte(std::uint8_t byte)
{
    return row_of(byte) ? byte : type_unknown;
}

inline bool type_is_valid(std::uint8_t type)
{
    return type != type_invalid && type != type_undefined;
}

inline bool type_is_known(std::uint8_t type)
{
    return type_is_valid(type) && type != type_unknown;
}

struct Identity
{
    std::uint8_t type = type_invalid;
    std::array<std::uint8_t, 3> extra{{0xFF, 0xFF, 0xFF}};
    int raw_type = 0;
};

inline Identity identity_from(std::uint8_t type_byte, const std::uint8_t* extra)
{
    Identity identity;
    identity.type = type_of_byte(type_byte);
    identity.extra = {{extra[0], extra[1], extra[2]}};
    identity.raw_type = type_byte;
    return identity;
}

inline QString hex2(int value)
{
    static const char digits[] = "0123456789abcdef";
    QString text;
    text += QLatin1Char(digits[(value >> 4) & 0xF]);
    text += QLatin1Char(digits[value & 0xF]);
    return text;
}

inline QString text_of(const Identity& identity)
{
    const Product* row = row_of(identity.type);
    QString text = QLatin1String("ProductInfo: ") + QLatin1String(row ? row->code : "impossible type") +
                   QLatin1String(" (") + QString::number(identity.type) + QLatin1Char(')');
    const bool plain_extra = identity.extra[0] == 0xFF && identity.extra[1] == 0xFF && identity.extra[2] == 0xFF;
    if (identity.type == type_unknown || !plain_extra) {
        text += QLatin1String(" [") + hex2(identity.raw_type) + QLatin1Char(' ') + hex2(identity.extra[0]) +
                QLatin1Char(' ') + hex2(identity.extra[1]) + QLatin1Char(' ') + hex2(identity.extra[2]) +
                QLatin1Char(']');
    }
    return text;
}

inline QString name_of(const Identity& identity)
{
    const Product* row = row_of(identity.type);
    return row ? QLatin1String(row->name) : QString();
}

// Whether the four bytes at data + at are the given marker; at + 4 must not pass size.
inline bool marker_at(const std::uint8_t* data, std::size_t at, const std::array<std::uint8_t, 4>& marker)
{
    for (std::size_t i = 0; i < marker.size(); ++i) {
        if (data[at + i] != marker[i])
            return false;
    }
    return true;
}

} // namespace reference
