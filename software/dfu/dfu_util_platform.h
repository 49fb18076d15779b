#pragma once
#include "dfu/cannot_open.h"

#include <QString>

// What dfu-util means, or how it prints, where platforms differ: one file for each (dfu_util_posix.cpp,
// dfu_util_windows.cpp).
namespace DFU::dfu_util::platform {

// The refusals whose meaning depends on the platform's libusb.
struct Refusals
{
    OpenRefusal unexplained;   // a line of 0.9, which names no reason
    OpenRefusal access;        // LIBUSB_ERROR_ACCESS
    OpenRefusal not_supported; // LIBUSB_ERROR_NOT_SUPPORTED
};
extern const Refusals refusals;

// What dfu-util printed, with the line ends of the banner it is compared with.
QString with_banner_line_ends(const QString& output);

} // namespace DFU::dfu_util::platform
