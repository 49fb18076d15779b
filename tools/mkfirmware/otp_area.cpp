/*
 * Builds the byte image of an OTP area: erased 0xFF bytes, at most one typed record in a 16-byte
 * slot, then bare markers. The caller runs otp_request_error() first, because make_otp_area()
 * relies on checked offsets to keep the array at its requested length.
 */
#include "otp_area.h"

#include <QString>

namespace mkfirmware {

namespace {

constexpr char otp_marker[] = {0x11, 0x47, 0x23, 0x01};

} // namespace

QString otp_request_error(const OtpRequest& request)
{
    if (request.size != otp_size && request.size != otp_size_with_locks)
        return QStringLiteral("OTP size must be %1 or %2").arg(otp_size).arg(otp_size_with_locks);
    if (request.type && (request.slot < 0 || request.slot >= otp_slot_count))
        return QStringLiteral("slot must be 0 to %1").arg(otp_slot_count - 1);
    // Six digits at most, so "QV" plus the padded number fills exactly the eight data bytes: 1
    // becomes QV000001.
    if (request.serial < 0 || request.serial > 999999)
        return QStringLiteral("serial must be 0 to 999999");
    for (const int offset : request.raw_marker_offsets) {
        if (offset < 0 || offset + 4 > request.size)
            return QStringLiteral("marker offset %1 outside the %2-byte area").arg(offset).arg(request.size);
    }
    return {};
}

QByteArray make_otp_area(const OtpRequest& request)
{
    QByteArray area(request.size, char(0xFF));
    if (request.type) {
        const int pos = request.slot * otp_slot_size;
        area.replace(pos, 4, otp_marker, 4);
        area[pos + 4] = char(*request.type);
        // Data bytes read like a printed serial number, "QV" and six digits; plain ASCII
        // can never spell a marker.
        const QByteArray serial = "QV" + QByteArray::number(request.serial).rightJustified(6, '0');
        area.replace(pos + 8, 8, serial);
    }
    // Written last, so a bare marker that overlaps the record replaces the record's bytes.
    for (const int offset : request.raw_marker_offsets)
        area.replace(offset, 4, otp_marker, 4);
    return area;
}

} // namespace mkfirmware
