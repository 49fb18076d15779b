// On Windows the system tells a window that has registered for a device interface class when a device of that class
// arrives or goes (WM_DEVICECHANGE). A bootloader in DFU mode is a USB device like any other: a message-only window on
// the watch's own thread registers for the USB device interface, so that a unit plugged in or pulled wakes the worker
// as soon as the system has enumerated it, with or without a driver bound.
#include "usb_watch/usb_watch.h"

#include <QDebug>

#include <future>
#include <thread>
#include <utility>

#include <windows.h>

#include <dbt.h>

namespace DFU {

namespace {

// GUID_DEVINTERFACE_USB_DEVICE, the interface every USB device has
constexpr GUID usb_device_interface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

QString last_error_text()
{
    return qt_error_string(static_cast<int>(::GetLastError())).trimmed();
}

} // namespace

struct UsbWatch::Impl
{
    std::function<void()> changed;
    std::thread thread;
    HWND window = nullptr;
    HDEVNOTIFY notification = nullptr;

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l)
    {
        auto* impl = reinterpret_cast<Impl*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_DEVICECHANGE && impl && (w == DBT_DEVICEARRIVAL || w == DBT_DEVICEREMOVECOMPLETE)) {
            const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(l);
            if (header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE)
                impl->changed();
            return TRUE;
        }
        if (message == WM_CLOSE) {
            ::DestroyWindow(window);
            return 0;
        }
        if (message == WM_DESTROY) {
            ::PostQuitMessage(0);
            return 0;
        }
        return ::DefWindowProcW(window, message, w, l);
    }

    // The window, made and registered on the watch's thread, which then serves its messages until it is closed.
    bool start()
    {
        std::promise<QString> made;
        std::future<QString> fault = made.get_future();
        thread = std::thread([this, &made] {
            const QString why = make_window();
            made.set_value(why);
            if (!why.isEmpty())
                return;
            MSG message;
            while (::GetMessageW(&message, nullptr, 0, 0) > 0)
                ::DispatchMessageW(&message);
        });
        const QString why = fault.get();
        if (why.isEmpty())
            return true;
        thread.join();
        qInfo().noquote()
            << QStringLiteral("No watch of the USB devices (%1): units are found by the listing alone").arg(why);
        return false;
    }

    QString make_window()
    {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW kind = {};
        kind.cbSize = sizeof kind;
        kind.lpfnWndProc = procedure;
        kind.hInstance = instance;
        kind.lpszClassName = window_class;
        if (!::RegisterClassExW(&kind) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return last_error_text();
        window = ::CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
        if (!window)
            return last_error_text();
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = usb_device_interface;
        notification = ::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!notification) {
            const QString why = last_error_text();
            ::DestroyWindow(window);
            window = nullptr;
            return why;
        }
        return QString();
    }

    void stop()
    {
        ::UnregisterDeviceNotification(notification);
        // The window goes on its own thread, which then ends: no call of changed() follows
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        thread.join();
    }
};

const wchar_t* const UsbWatch::window_class = L"QuorvelUsbWatch";

UsbWatch::UsbWatch(std::function<void()> changed)
    : impl(std::make_unique<Impl>())
{
    impl->changed = std::move(changed);
    if (!impl->start())
        impl.reset();
}

UsbWatch::~UsbWatch()
{
    if (impl)
        impl->stop();
}

} // namespace DFU
