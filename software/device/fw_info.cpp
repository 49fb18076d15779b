#include "device/fw_info.h"

#include "support/support_misc.h"

#include <QFile>

#include <cstring>

namespace Device {

namespace {

constexpr int field_size = 32;
// 4 + 4 + 32 + 32 bytes, which puts the name at offset 8 and the revision at 40.
constexpr int header_size = 72; // marker, identity, name, revision
constexpr int pair_size = 2 * field_size;
// Both markers must lie within the 2048 bytes read back from a device.
constexpr int last_marker_pos = 1948;

const QByteArray begin_marker("\x12\x47\x23\x01", 4);
const QByteArray end_marker("\x13\x47\x23\x01", 4);

// The caller must ensure that four bytes exist at pos; make_FW_Info() first checks that a whole
// header fits between the markers.
ProductInfoRaw raw_at(const QByteArray& data, int pos)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + pos;
    ProductInfoRaw raw;
    raw.type = p[0];
    raw.extra = {{p[1], p[2], p[3]}};
    return raw;
}

} // namespace

int local_strlen(const char* field)
{
    const void* nul = std::memchr(field, '\0', field_size);
    return nul ? static_cast<int>(static_cast<const char*>(nul) - field) : -1;
}

QString get_string(const QByteArray& data, int pos)
{
    if (pos < 0 || pos >= data.size())
        return QString();
    // A field cut short by the end of the data ends there, as if NUL followed.
    char field[field_size] = {};
    std::memcpy(field, data.constData() + pos, static_cast<size_t>(qMin(field_size, data.size() - pos)));
    const int len = local_strlen(field);
    // Covers both an empty field and one with no NUL in its 32 bytes, so the longest text accepted
    // is 31 bytes.
    if (len <= 0)
        return QString();
    return QString::fromUtf8(field, len);
}

FW_Info make_FW_Info(const QByteArray& data)
{
    const int index_beg = data.indexOf(begin_marker);
    const int index_end = data.indexOf(end_marker);
    if (index_beg < 0 || index_end < 0) {
        qDebug() << "index_beg = " << index_beg << "index_end = " << index_end;
        return FW_Info();
    }
    if (index_beg > last_marker_pos || index_end > last_marker_pos)
        return FW_Info();

    const int nr_of_pair_bytes = index_end - index_beg - header_size;
    // Markers at 100 and 300 leave 300 - 100 - 72 = 128 bytes, two pairs; an end marker at 290
    // leaves 118, not a multiple of 64, and is refused. An end marker ahead of the begin marker
    // gives a negative count.
    if (nr_of_pair_bytes < 0 || nr_of_pair_bytes % pair_size != 0) {
        qDebug() << "index_beg = " << index_beg << "index_end = " << index_end
                 << "nr_of_pair_bytes =" << nr_of_pair_bytes;
        return FW_Info();
    }

    FW_Info info;
    info.product = make_ProductInfo(raw_at(data, index_beg + 4));
    info.name = get_string(data, index_beg + 8);
    info.revision = get_string(data, index_beg + 40);
    const int nr_of_pairs = nr_of_pair_bytes / pair_size;
    for (int k = 0; k < nr_of_pairs; ++k) {
        const int pos = index_beg + header_size + pair_size * k;
        const QString key = get_string(data, pos);
        const QString value = get_string(data, pos + field_size);
        // The first pair with an empty half ends the list; later pairs are ignored, yet the info
        // still counts as valid.
        if (key.isEmpty() || value.isEmpty())
            break;
        info.details.append(qMakePair(key, value));
    }
    info.valid = true;
    return info;
}

FW_Info make_FW_Info(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return FW_Info();
    return make_FW_Info(file.readAll());
}

FW_Info::operator QString() const
{
    QString text = QStringLiteral("FW info:\n");
    if (!valid)
        return text + QStringLiteral("\tInvalid");
    text += QStringLiteral("  Type: %1\n").arg(QString(product));
    text += QStringLiteral("  Name: ") + name + QLatin1Char('\n');
    text += QStringLiteral("  Rev.: ") + revision + QLatin1Char('\n');
    text += QStringLiteral("  Details:");
    for (const auto& pair : details) {
        text += QStringLiteral("\n    ") + pair.first.leftJustified(31) + QStringLiteral(": ") +
                pair.second.leftJustified(31);
    }
    return text;
}

QDebug operator<<(QDebug dbg, const FW_Info& info)
{
    return support_misc::write_unquoted(dbg, QString(info));
}

} // namespace Device
