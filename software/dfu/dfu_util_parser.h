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
    // The serial's hexadecimal digits are the capture.
    static const QString extract_serial_RE;

    explicit DfuUtilParser(const QString& text);

    QString status_as_string() const;

    Status status = no_dfu_device;
    // One entry per run of equal consecutive serials, in listing order.
    std::vector<QString> serials;
};
