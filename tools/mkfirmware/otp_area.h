#pragma once

#include <QByteArray>
#include <QVector>

#include <optional>

namespace mkfirmware {

constexpr int otp_size = 512;
constexpr int otp_size_with_locks = otp_size + 16;
constexpr int otp_slot_size = 16;
constexpr int otp_slot_count = otp_size / otp_slot_size;

struct OtpRequest
{
    int size = otp_size;               // otp_size or otp_size_with_locks
    std::optional<unsigned char> type; // no record when empty
    int slot = 0;
    int serial = 1;                  // goes into the record's eight data bytes
    QVector<int> raw_marker_offsets; // bare marker bytes, at any alignment
};

// Erased (0xFF) OTP area holding the requested record and bare markers. Offsets and
// slots must already be checked by the caller with otp_request_error().
QByteArray make_otp_area(const OtpRequest& request);

// Empty when request is consistent, else the reason it is not.
QString otp_request_error(const OtpRequest& request);

} // namespace mkfirmware
