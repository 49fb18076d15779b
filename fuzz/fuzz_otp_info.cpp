// Feeds arbitrary bytes to the OTP identity decoder. The sanitizers catch any
// read outside the input; the reference decoder, written from the record's
// layout alone, catches every field, flag, text and message that comes out
// different; the checks after it catch inconsistent records.
#include "device/otp_info.h"

#include "fuzz_input.h"
#include "reference_otp_info.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<QByteArray> input = fuzz::input_bytes(data, size);
    if (!input)
        return 0;
    const QByteArray& bytes = *input;

    const Device::OTP_Info info = Device::make_OTP_Info(bytes);
    const QVector<reference::Message> messages = fuzz::take_logged();
    const reference::OtpInfo expected = reference::decode_otp_info(data, size);
    fuzz::agree(info.blank == expected.blank, "blank");
    fuzz::agree(info.marker_valid == expected.marker_valid, "marker_valid");
    fuzz::agree(static_cast<std::uint8_t>(info.product.type) == expected.product.type, "product.type");
    fuzz::agree(info.product.extra[0] == expected.product.extra[0] &&
                    info.product.extra[1] == expected.product.extra[1] &&
                    info.product.extra[2] == expected.product.extra[2],
                "product.extra");
    fuzz::agree(info.product.raw_type == expected.product.raw_type, "product.raw_type");
    // The record's bytes 8 to 15 mean nothing when no record was looked for.
    if (!expected.blank)
        fuzz::agree(std::equal(info.data.begin(), info.data.end(), expected.data.begin()), "data");
    fuzz::agree(messages == expected.messages, "messages");
    fuzz::agree(info.product_name() == reference::name_of(expected.product), "product_name");

    const QString text = info;
    fuzz::agree(text == reference::text_of(expected), "text form");
    fuzz::require(text.startsWith(QLatin1String("OTP info:\nMarker ")));
    fuzz::require(!(info.blank && info.marker_valid));
    fuzz::require(info.blank == std::all_of(data, data + size, [](std::uint8_t b) { return b == 0xFF; }));
    if (info.marker_valid)
        fuzz::require(Device::is_known(info.product.type));
    else
        fuzz::require(!Device::is_known(info.product.type));
    return 0;
}
