// Feeds arbitrary bytes to the OTP identity decoder. The sanitizers catch any
// read outside the input; the checks below catch inconsistent records.
#include "device/otp_info.h"

#include "fuzz_input.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<QByteArray> input = fuzz::input_bytes(data, size);
    if (!input)
        return 0;
    const QByteArray &bytes = *input;

    const Device::OTP_Info info = Device::make_OTP_Info(bytes);
    const QString text = info;
    fuzz::require(text.startsWith(QLatin1String("OTP info:\nMarker ")));
    fuzz::require(!(info.blank && info.marker_valid));
    fuzz::require(info.blank == std::all_of(data, data + size, [](std::uint8_t b) { return b == 0xFF; }));
    if (info.marker_valid)
        fuzz::require(Device::is_known(info.product.type));
    else
        fuzz::require(!Device::is_known(info.product.type));
    info.product_name();
    return 0;
}
