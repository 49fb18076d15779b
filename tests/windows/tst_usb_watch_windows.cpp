// The watch of the USB devices on Windows: the arrival and the removal of a device of the USB device interface, as the
// system tells them to the watch's window, are told, other device messages are not, and nothing is once the watch has
// gone; and a worker that pauses between its listings lists again at once when a device arrives. The messages are
// sent to the watch's window as the system sends them (Wine has no USB devices to plug in).
#include "control/sm_a.h"
#include "dfu/command.h"
#include "usb_watch/usb_watch.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

#include <windows.h>

#include <dbt.h>

namespace {

constexpr GUID usb_device_interface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// The watch's window of this process: the tools that other tests run at the same time, in the same Wine server, have
// windows of the same class.
HWND watch_window()
{
    HWND window = nullptr;
    while ((window = ::FindWindowExW(HWND_MESSAGE, window, DFU::UsbWatch::window_class, nullptr))) {
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        if (process == ::GetCurrentProcessId())
            return window;
    }
    return nullptr;
}

// What the system sends for a device of the interface class; false when the window is not there.
bool tell(WPARAM event, DWORD device_type = DBT_DEVTYP_DEVICEINTERFACE)
{
    const HWND window = watch_window();
    if (!window)
        return false;
    DEV_BROADCAST_DEVICEINTERFACE_W device = {};
    device.dbcc_size = sizeof device;
    device.dbcc_devicetype = device_type;
    device.dbcc_classguid = usb_device_interface;
    ::SendMessageW(window, WM_DEVICECHANGE, event,
                   event == DBT_DEVNODES_CHANGED ? 0 : reinterpret_cast<LPARAM>(&device));
    return true;
}

} // namespace

class tst_UsbWatchWindows : public QObject
{
    Q_OBJECT

private slots:
    void arrivalAndRemovalAreTold_data()
    {
        QTest::addColumn<int>("event");
        QTest::addColumn<int>("deviceType");
        QTest::addColumn<bool>("told");
        QTest::newRow("a device arrives") << int(DBT_DEVICEARRIVAL) << int(DBT_DEVTYP_DEVICEINTERFACE) << true;
        QTest::newRow("a device is removed")
            << int(DBT_DEVICEREMOVECOMPLETE) << int(DBT_DEVTYP_DEVICEINTERFACE) << true;
        QTest::newRow("a volume arrives") << int(DBT_DEVICEARRIVAL) << int(DBT_DEVTYP_VOLUME) << false;
        QTest::newRow("a removal asked for, not done")
            << int(DBT_DEVICEQUERYREMOVE) << int(DBT_DEVTYP_DEVICEINTERFACE) << false;
        QTest::newRow("the device tree changed, no device named") << int(DBT_DEVNODES_CHANGED) << 0 << false;
    }
    void arrivalAndRemovalAreTold()
    {
        QFETCH(int, event);
        QFETCH(int, deviceType);
        QFETCH(bool, told);
        std::atomic<int> count{0};
        {
            const DFU::UsbWatch watch([&] { ++count; });
            QVERIFY(watch.active());
            QVERIFY(tell(WPARAM(event), DWORD(deviceType)));
            // the window's thread has handled the message when SendMessage returns
            QCOMPARE(count.load(), told ? 1 : 0);
        }
        QCOMPARE(watch_window(), HWND(nullptr));
        QVERIFY(!tell(DBT_DEVICEARRIVAL));
        QCOMPARE(count.load(), told ? 1 : 0);
    }

    // The worker pauses for a minute between two listings of an empty bus, and lists again as soon as a device
    // arrives; the time from the system's message to the listing's start is shown.
    void arrivalWakesTheWorker()
    {
        // a listing that shows no unit: a program that prints nothing
        DFU::commands[DFU::CmdID::list] = DFU::Command{QStringLiteral("cmd.exe"), {"/c", "exit", "0"}};
        QTemporaryDir dir;
        SM_A worker(DFU::make_FW_Image(dir.filePath("firmware.bin")), dir.filePath("uploaded_FW.bin"));
        worker.rescan_pause_ms = 60000;
        std::atomic<int> listings{0};
        std::atomic<int> pauses{0};
        QElapsedTimer since_told;
        std::atomic<qint64> woken_after_ms{-1};
        QObject::connect(
            &worker, &SM_A::sig_scanning, &worker,
            [&] {
                if (++listings == 2)
                    woken_after_ms = since_told.isValid() ? since_told.elapsed() : -1;
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &SM_A::sig_A1_entered, &worker, [&] { ++pauses; }, Qt::DirectConnection);
        worker.start();
        // the first listing of the process comes at once; after it the worker pauses
        QTRY_VERIFY_WITH_TIMEOUT(pauses == 2 && watch_window() != nullptr, 30000);
        QCOMPARE(listings.load(), 1);
        since_told.start();
        QVERIFY(tell(DBT_DEVICEARRIVAL));
        QTRY_VERIFY_WITH_TIMEOUT(listings >= 2, 30000);
        QVERIFY(woken_after_ms >= 0);
        qInfo("the worker listed the units %lld ms after the device's arrival was told", qlonglong(woken_after_ms));
        worker.do_stop();
        QVERIFY(worker.wait(30000));
    }
};

QTEST_GUILESS_MAIN(tst_UsbWatchWindows)
#include "tst_usb_watch_windows.moc"
