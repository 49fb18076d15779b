#include "otp_area.h"

#include <QString>

namespace mkfirmware {

namespace {

constexpr char otp_marker[] = {0x11, 0x47, 0x23, 0x01};

} // namespace

QString otp_spec_error(const OtpSpec& spec)
{
    if (spec.size != otp_size && spec.size != otp_size_with_locks)
        return QStringLiteral("OTP size must be %1 or %2").arg(otp_size).arg(otp_size_with_locks);
    if (spec.type && (spec.slot < 0 || spec.slot >= otp_slot_count))
        return QStringLiteral("slot must be 0 to %1").arg(otp_slot_count - 1);
    if (spec.serial < 0 || spec.serial > 999999)
        return QStringLiteral("serial must be 0 to 999999");
    for (const int offset : spec.raw_marker_offsets) {
        if (offset < 0 || offset + 4 > spec.size)
            return QStringLiteral("marker offset %1 outside the %2-byte area").arg(offset).arg(spec.size);
    }
    return {};
}

QByteArray make_otp_area(const OtpSpec& spec)
{
    QByteArray area(spec.size, char(0xFF));
    if (spec.type) {
        const int pos = spec.slot * otp_slot_size;
        area.replace(pos, 4, otp_marker, 4);
        area[pos + 4] = char(*spec.type);
        // Data bytes read like a printed serial number, "QV" and six digits; plain ASCII
        // can never spell a marker.
        const QByteArray serial = "QV" + QByteArray::number(spec.serial).rightJustified(6, '0');
        area.replace(pos + 8, 8, serial);
    }
    for (const int offset : spec.raw_marker_offsets)
        area.replace(offset, 4, otp_marker, 4);
    return area;
}

} // namespace mkfirmware
