#pragma once
#include <QList>
#include <QString>

namespace DFU::dfu_util {

// A unit that dfu-util found attached but could not open, from one of its lines "Cannot open DFU device 0483:df11
// found on devnum 3 (LIBUSB_ERROR_ACCESS)" (0.11) or "Cannot open DFU device 0483:df11" (0.9, which names neither
// the device number nor the reason).
struct UnopenedUnit
{
    QString device; // vendor:product
    QString devnum; // empty from 0.9
    QString reason; // libusb's name of the error; empty from 0.9
};

// Every such line of dfu-util's standard error, in order.
QList<UnopenedUnit> unopened_units(const QString& standard_error);

// What keeps a unit from opening, as libusb on this platform means the reason dfu-util names.
enum class OpenRefusal {
    gone,           // it left the bus while it was listed: it is simply not there
    access,         // this user may not open it
    held_elsewhere, // another program holds it: WinUSB lets one program at a time open a unit
    busy,           // another program has claimed it
    no_driver,      // no driver is bound that libusb can open it through
    not_supported,  // libusb cannot open it on this system
    other,          // it fails on the bus, or libusb fails otherwise
};
OpenRefusal refusal_of(const UnopenedUnit& unit);

// The warning to log when dfu-util's standard error says that a DFU device
// is attached but cannot be opened; empty when it says nothing of the kind.
QString open_failure_warning(const QString& standard_error);

} // namespace DFU::dfu_util
