// Feeds arbitrary bytes to the firmware information block decoder. The
// sanitizers catch any read outside the input; the reference decoder, written
// from the block's layout alone, catches every field, flag, text and message
// that comes out different; the checks after it catch a record that breaks
// the block's own limits.
#include "device/fw_info.h"

#include "fuzz_input.h"
#include "reference_fw_info.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void agree_on_identity(const Device::ProductInfo& product, const reference::Identity& expected)
{
    fuzz::agree(static_cast<std::uint8_t>(product.type) == expected.type, "product.type");
    fuzz::agree(product.extra[0] == expected.extra[0] && product.extra[1] == expected.extra[1] &&
                    product.extra[2] == expected.extra[2],
                "product.extra");
    fuzz::agree(product.raw_type == expected.raw_type, "product.raw_type");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<QByteArray> input = fuzz::input_bytes(data, size);
    if (!input)
        return 0;
    const QByteArray& bytes = *input;

    const Device::FW_Info info = Device::make_FW_Info(bytes);
    const QVector<reference::Message> messages = fuzz::take_logged();
    const reference::FwInfo expected = reference::decode_fw_info(data, size);
    fuzz::agree(info.valid == expected.valid, "valid");
    agree_on_identity(info.product, expected.product);
    fuzz::agree(info.name == expected.name, "name");
    fuzz::agree(info.revision == expected.revision, "revision");
    fuzz::agree(info.details.size() == expected.details.size(), "number of details");
    for (int k = 0; k < info.details.size(); ++k) {
        fuzz::agree(info.details[k].first == expected.details[k].first, "detail key");
        fuzz::agree(info.details[k].second == expected.details[k].second, "detail value");
    }
    fuzz::agree(messages == expected.messages, "messages");

    const QString text = info;
    fuzz::agree(text == reference::text_of(expected), "text form");
    if (!info.valid) {
        fuzz::require(text == QLatin1String("FW info:\n\tInvalid"));
        fuzz::require(info.details.isEmpty() && info.name.isEmpty() && info.revision.isEmpty());
    } else {
        fuzz::require(info.details.size() <= 29);
        // Each byte decodes to at most one UTF-16 unit, invalid ones included.
        fuzz::require(info.name.size() <= 31 && info.revision.size() <= 31);
        for (const auto& pair : info.details)
            fuzz::require(!pair.first.isEmpty() && !pair.second.isEmpty());
    }

    // Text fields at positions taken from the input, in and out of range.
    if (size >= 4) {
        std::int32_t pos;
        std::memcpy(&pos, data, sizeof pos);
        const QString field = Device::get_string(bytes, pos);
        fuzz::require(field.size() <= 31);
        fuzz::agree(field == reference::text_field(data, size, pos), "get_string");
        const int near_end = static_cast<int>(size) - 1 - (pos & 63);
        fuzz::agree(Device::get_string(bytes, near_end) == reference::text_field(data, size, near_end),
                    "get_string near the end");
    }
    if (size >= 32) {
        const int length = Device::local_strlen(bytes.constData() + size - 32);
        fuzz::require(length < 32);
        fuzz::agree(length == reference::text_length(data, size, static_cast<long long>(size) - 32), "local_strlen");
    }
    return 0;
}
