#include "dfu/dfu_util_platform.h"

#include "support/support_misc.h"

namespace DFU::dfu_util::platform {

// Windows asks no permission of its user: a unit refused is held by another program, since WinUSB lets one program
// at a time open it, and one that libusb cannot open has no driver bound that it can use, which is also what a unit
// that 0.9 does not open most often meets.
const Refusals refusals = {OpenRefusal::no_driver, OpenRefusal::held_elsewhere, OpenRefusal::no_driver};

// dfu-util.exe ends its lines with a carriage return
QString with_banner_line_ends(const QString& output)
{
    return support_misc::remove_carriage_returns(output, QChar(0x0D));
}

} // namespace DFU::dfu_util::platform
