#include "device/otp_info.h"

#include "support/support_misc.h"

#include <QFile>

#include <algorithm>

namespace Device {

namespace {

constexpr int slot_size = 16;
// A record starting here or later would not fit into the 512 bytes read.
constexpr int first_rejected_offset = 498;

const QByteArray otp_marker("\x11\x47\x23\x01", 4);

// Some units store 0x23 for the GRNT type; from here on they are GRNT units.
constexpr unsigned char legacy_GRNT_byte = 0x23;

bool is_erased(const QByteArray& data)
{
    return std::all_of(data.cbegin(), data.cend(), [](char c) { return static_cast<unsigned char>(c) == 0xFF; });
}

} // namespace

QString OTP_Info::product_name() const
{
    return product.product_name();
}

OTP_Info make_OTP_Info(const QByteArray& data)
{
    OTP_Info info;
    if (data.isEmpty() || is_erased(data)) {
        info.blank = true;
        return info;
    }

    const int offset = data.lastIndexOf(otp_marker);
    // The record in force is the last marker; a misplaced one rejects the OTP
    // outright, as does one cut short by the end of the data.
    if (offset < 0 || offset % slot_size != 0 || offset >= first_rejected_offset || data.size() - offset < slot_size) {
        return info;
    }

    const auto* record = reinterpret_cast<const unsigned char*>(data.constData()) + offset;
    ProductInfoRaw raw;
    raw.type = record[4] == legacy_GRNT_byte ? static_cast<unsigned char>(Type::GRNT) : record[4];
    raw.extra = {{record[5], record[6], record[7]}};
    info.product = make_ProductInfo(raw);
    std::copy(record + 8, record + slot_size, info.data.begin());

    info.marker_valid = is_valid(info.product.type);
    if (!info.marker_valid) {
        qInfo() << "Device not used, has invalid info in its OTP info.";
        return info;
    }
    if (!is_known(info.product.type)) {
        qInfo() << "Unknown device type according to OTP info, " << QString(info.product);
        info.product.type = Type::invalid;
        info.marker_valid = false;
    }
    return info;
}

OTP_Info make_OTP_Info(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return OTP_Info();
    return make_OTP_Info(file.readAll());
}

OTP_Info::operator QString() const
{
    return QStringLiteral("OTP info:\nMarker %1\nProduct: %2\n")
        .arg(marker_valid ? QStringLiteral("valid") : QStringLiteral("invalid"), QString(product));
}

QDebug operator<<(QDebug dbg, const OTP_Info& info)
{
    return support_misc::write_unquoted(dbg, QString(info));
}

} // namespace Device
