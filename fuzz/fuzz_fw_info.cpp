// Feeds arbitrary bytes to the firmware information block decoder. The
// sanitizers catch any read outside the input; the checks below catch a
// record that breaks the block's own limits.
#include "device/fw_info.h"

#include "fuzz_input.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<QByteArray> input = fuzz::input_bytes(data, size);
    if (!input)
        return 0;
    const QByteArray &bytes = *input;

    const Device::FW_Info info = Device::make_FW_Info(bytes);
    const QString text = info;
    if (!info.valid) {
        fuzz::require(text == QLatin1String("FW info:\n\tInvalid"));
        fuzz::require(info.details.isEmpty() && info.name.isEmpty() && info.revision.isEmpty());
    } else {
        fuzz::require(info.details.size() <= 29);
        // Each byte decodes to at most one UTF-16 unit, invalid ones included.
        fuzz::require(info.name.size() <= 31 && info.revision.size() <= 31);
        for (const auto &pair : info.details)
            fuzz::require(!pair.first.isEmpty() && !pair.second.isEmpty());
    }

    // Text fields at positions taken from the input, in and out of range.
    if (size >= 4) {
        std::int32_t pos;
        std::memcpy(&pos, data, sizeof pos);
        const QString field = Device::get_string(bytes, pos);
        fuzz::require(field.size() <= 31);
        Device::get_string(bytes, static_cast<int>(size) - 1 - (pos & 63));
    }
    if (size >= 32)
        fuzz::require(Device::local_strlen(bytes.constData() + size - 32) < 32);
    return 0;
}
