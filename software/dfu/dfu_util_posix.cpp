#include "dfu/dfu_util_platform.h"

namespace DFU::dfu_util::platform {

// Here a unit refused is refused to this user (a missing udev rule), which is also what a unit that 0.9 does not
// open most often meets; one that libusb cannot open at all fails to open.
const Refusals refusals = {OpenRefusal::access, OpenRefusal::access, OpenRefusal::not_supported};

QString with_banner_line_ends(const QString& output)
{
    return output;
}

} // namespace DFU::dfu_util::platform
