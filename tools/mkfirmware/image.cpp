#include "image.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace mkfirmware {

namespace {

constexpr uint32_t initial_stack_pointer = 0x20020000; // top of 128 KiB SRAM
constexpr char begin_marker[] = {0x12, 0x47, 0x23, 0x01};
constexpr char end_marker[] = {0x13, 0x47, 0x23, 0x01};
constexpr int detail_pair_count = 3;
constexpr int max_image_size = 16 * 1024 * 1024;

// Thumb "b ." (branch to itself): the reset and default handlers just spin, which is
// all a demonstration image needs to be a well-formed program.
constexpr char spin_instruction[] = {char(0xFE), char(0xE7)};

// splitmix64: tiny, fully specified, and gives the same stream on every platform.
class SplitMix64
{
public:
    explicit SplitMix64(uint64_t seed)
        : state(seed)
    { }
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

private:
    uint64_t state;
};

void put_u32(QByteArray& data, int pos, uint32_t value)
{
    qToLittleEndian(value, data.data() + pos);
}

bool put_text(QByteArray& data, int pos, const QString& text, const char* what, QString* error)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() >= text_field_size || bytes.contains('\0')) {
        *error = QStringLiteral("%1 \"%2\" does not fit a text field (at most %3 bytes, no NUL)")
                     .arg(QLatin1String(what), text)
                     .arg(text_field_size - 1);
        return false;
    }
    for (int i = 0; i < text_field_size; ++i)
        data[pos + i] = i < bytes.size() ? bytes[i] : '\0';
    return true;
}

// Short source revision ids, derived from the inputs so that images of different
// revisions differ here too, yet every run gives the same text.
QString revision_id(const char* tag, const ImageRequest& request)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(tag);
    hash.addData(request.revision.toUtf8());
    hash.addData(QByteArray::number(request.type));
    return QString::fromLatin1(hash.result().toHex().left(12));
}

} // namespace

int info_block_end(int detail_count)
{
    return info_block_offset + 72 + 64 * detail_count + 4;
}

int minimum_image_size()
{
    return info_block_end(detail_pair_count) + 2 * int(sizeof spin_instruction);
}

QVector<QPair<QString, QString>> detail_pairs(const ImageRequest& request)
{
    return {
        {QStringLiteral("Build date"), QStringLiteral("2026-12-01 10:20:30")},
        {QStringLiteral("App revision"), revision_id("app", request)},
        {QStringLiteral("Lib revision"), revision_id("lib", request)},
    };
}

QByteArray make_image(const ImageRequest& request, QString* error)
{
    if (request.size < minimum_image_size() || request.size > max_image_size) {
        *error = QStringLiteral("image size %1 out of range (%2 to %3 bytes)")
                     .arg(request.size)
                     .arg(minimum_image_size())
                     .arg(max_image_size);
        return {};
    }

    QByteArray data(request.size, '\0');

    // Payload first, so that everything structured below overwrites it.
    SplitMix64 prng(request.seed);
    for (int pos = 0; pos < data.size(); pos += 8) {
        char word[8];
        qToLittleEndian(prng.next(), word);
        data.replace(pos, qMin(8, data.size() - pos), word, qMin(8, data.size() - pos));
    }

    const int block_end = info_block_end(detail_pair_count);
    const int reset_handler = block_end;
    const int default_handler = block_end + int(sizeof spin_instruction);
    data.replace(reset_handler, sizeof spin_instruction, spin_instruction, sizeof spin_instruction);
    data.replace(default_handler, sizeof spin_instruction, spin_instruction, sizeof spin_instruction);

    // Vector table: stack pointer, reset, then the exceptions the core defines and the
    // interrupts; reserved exception slots stay zero. Handler addresses carry the Thumb bit.
    put_u32(data, 0, initial_stack_pointer);
    put_u32(data, 4, flash_base + uint32_t(reset_handler) + 1);
    for (int v = 2; v < vector_count; ++v) {
        const bool reserved = (v >= 7 && v <= 10) || v == 13;
        put_u32(data, 4 * v, reserved ? 0 : flash_base + uint32_t(default_handler) + 1);
    }

    int pos = info_block_offset;
    data.replace(pos, 4, begin_marker, 4);
    data[pos + 4] = char(request.type);
    data[pos + 5] = char(0xFF);
    data[pos + 6] = char(0xFF);
    data[pos + 7] = char(0xFF);
    if (!put_text(data, pos + 8, request.name, "name", error) ||
        !put_text(data, pos + 40, request.revision, "revision", error))
        return {};
    pos += 72;
    for (const auto& pair : detail_pairs(request)) {
        if (!put_text(data, pos, pair.first, "detail key", error) ||
            !put_text(data, pos + 32, pair.second, "detail value", error))
            return {};
        pos += 64;
    }
    data.replace(pos, 4, end_marker, 4);
    return data;
}

} // namespace mkfirmware
