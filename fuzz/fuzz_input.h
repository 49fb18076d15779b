// What both harnesses do with libFuzzer's input before they hand it to a decoder.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace fuzz {

inline void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The input as bytes, without a copy so that the sanitizers see its exact end; nothing for inputs beyond 1 MiB,
// which neither a unit nor an image gives. The decoders' own messages are silenced.
inline std::optional<QByteArray> input_bytes(const std::uint8_t *data, std::size_t size)
{
    static const bool quiet = (qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {}),
                               true);
    (void)quiet;
    if (size > 1u << 20)
        return std::nullopt;
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

} // namespace fuzz
