#pragma once
#include <QString>

#include <functional>
#include <memory>

namespace DFU {

// Tells when a USB device appears or goes, or its device node changes (udev granting the user access), so that the
// worker lists the units at once instead of at its next poll. On Linux it watches the device nodes in /dev/bus/usb
// (inotify, the top directory and one per bus); elsewhere, or where that directory cannot be watched, it tells
// nothing and the poll alone finds the units.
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace DFU
