// What both harnesses do with libFuzzer's input before they hand it to a decoder, and with the results after.
#pragma once

#include "reference_identity.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace fuzz {

inline void require(bool condition)
{
    if (!condition)
        std::abort();
}

// A field of the decoder's record that differs from the reference decoder's is a fault of one of them.
inline void agree(bool same, const char* field)
{
    if (!same) {
        std::fprintf(stderr, "decoder and reference disagree on: %s\n", field);
        std::abort();
    }
}

inline QVector<reference::Message>& logged()
{
    static QVector<reference::Message> messages;
    return messages;
}

// What the decoders logged since the last call; their messages go nowhere else.
inline QVector<reference::Message> take_logged()
{
    QVector<reference::Message> messages;
    messages.swap(logged());
    return messages;
}

// The input as bytes, without a copy so that the sanitizers see its exact end; nothing for inputs beyond 1 MiB,
// which neither a unit nor an image gives.
inline std::optional<QByteArray> input_bytes(const std::uint8_t* data, std::size_t size)
{
    static const bool recording =
        (qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
             logged().append({type, text});
         }),
         true);
    (void)recording;
    logged().clear();
    if (size > 1u << 20)
        return std::nullopt;
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

} // namespace fuzz
