// Where the system has no watch the tool knows how to use, it tells nothing and the poll alone finds the units.
#include "usb_watch/usb_watch.h"

namespace DFU {

struct UsbWatch::Impl
{ };

UsbWatch::UsbWatch(std::function<void()> changed)
{
    Q_UNUSED(changed);
}

UsbWatch::~UsbWatch() = default;

} // namespace DFU
