#pragma once

// Embedded files gone wrong, made from good ones: a JPEG picture whose header claims another size, and a file cut
// short.
#include <QByteArray>

namespace broken_files {

// The JPEG picture with the frame header (SOFn) saying width x height; its data stay as they are, so the header
// claims what the data do not hold. Empty when no frame header is found.
inline QByteArray with_claimed_size(QByteArray jpeg, int width, int height)
{
    int at = 2; // after SOI
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        const int length = (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && at + 9 <= jpeg.size()) {
            jpeg[at + 5] = static_cast<char>(height >> 8);
            jpeg[at + 6] = static_cast<char>(height & 0xFF);
            jpeg[at + 7] = static_cast<char>(width >> 8);
            jpeg[at + 8] = static_cast<char>(width & 0xFF);
            return jpeg;
        }
        at += 2 + length;
    }
    return QByteArray();
}

} // namespace broken_files
