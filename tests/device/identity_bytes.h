#pragma once
#include <QByteArray>
#include <QPair>
#include <QVector>

#include <initializer_list>

// Builders for the byte layouts a unit and a firmware image carry, so each
// test case states only what differs from an ordinary record.
namespace identity_bytes {

using Pairs = QVector<QPair<QByteArray, QByteArray>>;

inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

inline const QByteArray fw_begin_marker = bytes({0x12, 0x47, 0x23, 0x01});
inline const QByteArray fw_end_marker = bytes({0x13, 0x47, 0x23, 0x01});
inline const QByteArray otp_marker = bytes({0x11, 0x47, 0x23, 0x01});

inline QByteArray identity(int type, int e1 = 0xFF, int e2 = 0xFF, int e3 = 0xFF)
{
    return bytes({type, e1, e2, e3});
}

// A 32-byte text field: the text, then NUL up to the end. A text of 32 bytes
// or more fills the whole field and leaves no NUL.
inline QByteArray text_field(const QByteArray& text)
{
    QByteArray field = text.left(32);
    field.append(QByteArray(32 - field.size(), '\0'));
    return field;
}

// Begin marker, identity, name, revision and the pairs, without the end marker.
inline QByteArray fw_block_head(const QByteArray& identity4, const QByteArray& name, const QByteArray& revision,
                                const Pairs& pairs = {})
{
    QByteArray block = fw_begin_marker + identity4 + text_field(name) + text_field(revision);
    for (const auto& pair : pairs)
        block += text_field(pair.first) + text_field(pair.second);
    return block;
}

inline QByteArray fw_block(const QByteArray& identity4, const QByteArray& name, const QByteArray& revision,
                           const Pairs& pairs = {})
{
    return fw_block_head(identity4, name, revision, pairs) + fw_end_marker;
}

// size bytes of fill with each piece written at its offset (later pieces win).
inline QByteArray image(int size, char fill, std::initializer_list<QPair<int, QByteArray>> pieces)
{
    QByteArray out(size, fill);
    for (const auto& piece : pieces)
        out.replace(piece.first, piece.second.size(), piece.second);
    return out.left(size);
}

inline QByteArray otp_record(const QByteArray& identity4, const QByteArray& data8 = bytes({1, 2, 3, 4, 5, 6, 7, 8}))
{
    return otp_marker + identity4 + data8;
}

} // namespace identity_bytes
