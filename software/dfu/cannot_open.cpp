/*
 * Turns dfu-util's error output into one warning that says what to do about units that would not
 * open. unopened_units extracts the device, its number and the reason, refusal_of maps the reason
 * to a cause, partly through the platform's table, and open_failure_warning merges all units into
 * a single text. No result is kept between calls.
 */
#include "dfu/cannot_open.h"

#include "dfu/dfu_util.h"
#include "dfu/dfu_util_platform.h"

#include <QRegularExpression>
#include <QStringList>

namespace DFU::dfu_util {

// The pattern's second branch takes a line that ends right after the IDs; groups 2 and 3 then
// capture nothing and give empty strings. MultilineOption lets $ match at the end of each line,
// not just of the whole text.
QList<UnopenedUnit> unopened_units(const QString& standard_error)
{
    // dfu-util 0.11: "Cannot open DFU device %04x:%04x found on devnum %i (%s)"; 0.9: "Cannot open DFU device
    // %04x:%04x". dfu-util.exe ends its lines with a carriage return.
    static const QRegularExpression cannot_open(
        QStringLiteral("Cannot open DFU device ([0-9a-fA-F]{4}:[0-9a-fA-F]{4})"
                       "(?: found on devnum (\\d+) \\(([^)\\n]*)\\)|[ \\t\\r]*$)"),
        QRegularExpression::MultilineOption);
    QList<UnopenedUnit> units;
    auto it = cannot_open.globalMatch(standard_error);
    while (it.hasNext()) {
        const auto match = it.next();
        units.append({match.captured(1), match.captured(2), match.captured(3)});
    }
    return units;
}

OpenRefusal refusal_of(const UnopenedUnit& unit)
{
    // Without a reason the platform's table supplies a likely cause: access on POSIX, no_driver on
    // Windows.
    if (unit.reason.isEmpty())
        return platform::refusals.unexplained;
    if (unit.reason == QLatin1String("LIBUSB_ERROR_ACCESS"))
        return platform::refusals.access;
    if (unit.reason == QLatin1String("LIBUSB_ERROR_NOT_SUPPORTED"))
        return platform::refusals.not_supported;
    if (unit.reason == QLatin1String("LIBUSB_ERROR_BUSY"))
        return OpenRefusal::busy;
    if (unit.reason == QLatin1String("LIBUSB_ERROR_NO_DEVICE"))
        return OpenRefusal::gone;
    // The names are compared exactly, so any other spelling or error ends here.
    return OpenRefusal::other;
}

QString open_failure_warning(const QString& standard_error)
{
    QStringList devices;
    QStringList reasons;
    // The flags gather over all units: two units with the same refusal give one piece of advice,
    // two with different refusals may give both. The refusals busy, gone and other set no flag and
    // leave the warning without advice.
    bool access_denied = false;
    bool held_elsewhere = false;
    bool no_driver = false;
    bool not_supported = false;
    for (const UnopenedUnit& unit : unopened_units(standard_error)) {
        devices << (unit.devnum.isEmpty() ? unit.device
                                          : QStringLiteral("%1 (devnum %2)").arg(unit.device, unit.devnum));
        // Two units refused with the same error name it once, whereas devices are listed once per
        // matching line.
        if (!unit.reason.isEmpty() && !reasons.contains(unit.reason))
            reasons << unit.reason;
        const OpenRefusal refusal = refusal_of(unit);
        access_denied = access_denied || refusal == OpenRefusal::access;
        held_elsewhere = held_elsewhere || refusal == OpenRefusal::held_elsewhere;
        no_driver = no_driver || refusal == OpenRefusal::no_driver;
        not_supported = not_supported || refusal == OpenRefusal::not_supported;
    }
    // Tests the devices and not the reasons, because a 0.9 line has no reason but still needs a
    // warning.
    if (devices.isEmpty())
        return QString();
    QString warning =
        QStringLiteral("A DFU device is attached but cannot be opened: %1").arg(devices.join(QStringLiteral(", ")));
    if (!reasons.isEmpty())
        warning += QStringLiteral(", reason %1").arg(reasons.join(QStringLiteral(", ")));
    warning += QLatin1Char('.');
    // A unit that is busy or fails on the bus is not helped by a udev rule. Without a reason (0.9) it may be either,
    // so the advice says when it applies.
    if (access_denied)
        warning +=
            QStringLiteral(" If no other program is using it, the user may not be allowed to open it: install the udev "
                           "rule %1 (the package puts it into /usr/lib/udev/rules.d), reload the udev rules and "
                           "reconnect the unit.")
                .arg(udev_rule_name);
    // This refusal comes only from the Windows table, for LIBUSB_ERROR_ACCESS.
    if (held_elsewhere)
        warning += QStringLiteral(" Another program holds it: Windows lets one program at a time open a unit through "
                                  "WinUSB. Close that program; the tool carries on when the unit is free.");
    if (no_driver)
        warning += QStringLiteral(" No driver that libusb can use is bound to the unit: bind WinUSB to it (see "
                                  "the help page's Troubleshooting) and reconnect the unit.");
    if (not_supported)
        warning += QStringLiteral(" libusb cannot open it on this system; reconnect the unit, or connect it to another "
                                  "port.");
    return warning;
}

} // namespace DFU::dfu_util
