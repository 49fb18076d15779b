#pragma once
#include <QString>

#include <functional>
#include <memory>

namespace DFU {

// Tells when a USB device appears or goes, or its device node changes (udev granting the user access), so that the
// worker lists the units at once instead of at its next poll. On Linux it watches the device nodes in /dev/bus/usb
// (inotify, the top directory and one per bus); on Windows it registers for the arrival and removal of USB devices
// (WM_DEVICECHANGE for the USB device interface); elsewhere, or where neither can be had, it tells nothing and the
// poll alone finds the units. Each platform's watch is a file of its own (usb_watch_linux.cpp, usb_watch_windows.cpp,
// usb_watch_other.cpp).
class UsbWatch
{
public:
    // changed() is called from a thread of the watch's own, once for each batch of changes; it must be cheap and
    // must not block.
    explicit UsbWatch(std::function<void()> changed);
    // No call of changed() is under way or follows once this returns.
    ~UsbWatch();
    UsbWatch(const UsbWatch&) = delete;
    UsbWatch& operator=(const UsbWatch&) = delete;

    // Whether the watch runs.
    bool active() const;

    // The directory of the device nodes; a test points the watches made after this at a directory of its own.
    static QString directory();
    static void set_directory(const QString& path);

#ifdef Q_OS_WIN
    // The class of the watch's message-only window, by which a test finds it to tell it of a device.
    static const wchar_t* const window_class;
#endif

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace DFU
