// Feeds arbitrary bytes to the OTP identity decoder. The sanitizers catch any
// read outside the input; the checks below catch inconsistent records.
#include "device/otp_info.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void discard(QtMsgType, const QMessageLogContext &, const QString &) {}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool quiet = (qInstallMessageHandler(discard), true);
    (void)quiet;
    if (size > 1u << 20)
        return 0;

    // No copy: the sanitizers see the input's exact end.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<int>(size));

    const Device::OTP_Info info = Device::make_OTP_Info(bytes);
    const QString text = info;
    require(text.startsWith(QLatin1String("OTP info:\nMarker ")));
    require(!(info.blank && info.marker_valid));
    require(info.blank == std::all_of(data, data + size, [](std::uint8_t b) { return b == 0xFF; }));
    if (info.marker_valid)
        require(Device::is_known(info.product.type));
    else
        require(!Device::is_known(info.product.type));
    info.product_name();
    return 0;
}
