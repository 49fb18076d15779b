#pragma once

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

#include <cstdint>

namespace mkfirmware {

constexpr uint32_t flash_base = 0x08000000;
constexpr int vector_count = 107;
constexpr int info_block_offset = vector_count * 4; // 428: right after the vector table
constexpr int text_field_size = 32;
constexpr int default_image_size = 96 * 1024;

struct ImageRequest
{
    unsigned char type = 0;
    QString name;
    QString revision;
    int size = default_image_size;
    uint64_t seed = 1;
};

// Offset of the first byte after the information block (its end marker included).
int info_block_end(int detail_count);
// The smallest image that holds the vector table, the block and the two handlers.
int minimum_image_size();

// The detail pairs that the information block of the requested image carries.
QVector<QPair<QString, QString>> detail_pairs(const ImageRequest& request);

// Builds the raw image; on bad input returns an empty array and sets error.
QByteArray make_image(const ImageRequest& request, QString* error);

} // namespace mkfirmware
