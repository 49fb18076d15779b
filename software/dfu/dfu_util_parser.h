#pragma once
#include <QString>

#include <vector>

// Reads a device listing of dfu-util and decides whether exactly one usable
// bootloader is attached. Read-only once constructed.
class DfuUtilParser
{
public:
    // Fixed underlying type: any int is a representable (if unnamed) value.
    enum Status : int {
        no_dfu_device = 0,
        one_dfu_device = 1,
        invalid_dfu_device = 2,
        multiple_dfu_devices = 3,
    };

    // A line of the bootloader in DFU mode, at the start of the line.
    static const QString prefix_RE;
    // The line's last two fields, up to its end: the name, which holds no double quote, and the serial's
    // hexadecimal digits, which are the capture. Anything else there (a quote inside the serial, a second serial
    // field, a character that is not a hexadecimal digit) leaves the line without a usable serial.
    static const QString extract_serial_RE;

    explicit DfuUtilParser(const QString& text);

    QString status_as_string() const;

    Status status = no_dfu_device;
    // One entry per unit: a run of consecutive lines with the same serial and device number (two units that show
    // one serial are two entries, at their device numbers). A line without a usable serial is a
    // unit that cannot be used, an empty entry (the lines of one device number make one such unit); it never hides
    // the units listed before or after it.
    std::vector<QString> serials;
    // A bootloader is listed without a serial number this tool can name it by (dfu-util shows "UNKNOWN" where the
    // unit has none).
    bool without_serial = false;
};
