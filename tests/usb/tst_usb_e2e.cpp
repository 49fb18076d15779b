// The whole program over a real USB stack, in the guest of scripts/usb-guest.sh (tests/usb/run.sh starts it there):
// the kernel enumerates the units, the program's watch sees their device nodes, and its dfu-util reaches them through
// the system's libusb and usbfs. Its own stand-in for libusb is not loaded.
#include "e2e_harness.h"
#include "real_bus.h"

#include "usb_watch/usb_watch.h"

#include <QTextDocumentFragment>

#include <atomic>
#include <cstdlib>

using namespace e2e;

namespace {

QString status_line(const QString& shown)
{
    return QStringLiteral("Status: \"%1\"").arg(QTextDocumentFragment::fromHtml(shown).toPlainText().simplified());
}

// A write over the guest's emulated processor, re-enumeration included, takes far longer than on hardware: the limit
// is sized for a loaded 2-core machine without KVM
constexpr int write_timeout_ms = 180000;
constexpr int guest_unit_timeout_ms = 60000;

} // namespace

class tst_UsbE2E : public QObject
{
    Q_OBJECT

    VirtualBus bus;
    RealBus real{bus};
    UnitSerials serials{0x3276365C, QStringLiteral("3436")};

    void shows(const QString& status, int timeout_ms = guest_unit_timeout_ms)
    {
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), status, timeout_ms);
        QVERIFY2(logged(status_line(status)), qPrintable(status_line(status)));
    }

private slots:
    void initTestCase()
    {
        keep_messages();
        QVERIFY2(QFile::exists("/sys/devices/platform/vhci_hcd.0"),
                 "no virtual host controller: run through tests/usb/run.sh, in the guest of scripts/usb-guest.sh");
        QVERIFY(qEnvironmentVariableIsEmpty("LD_LIBRARY_PATH"));
        QVERIFY(qEnvironmentVariableIsEmpty("QUORVEL_CHILD_LD_LIBRARY_PATH"));
        QVERIFY(qEnvironmentVariableIsEmpty("QUORVEL_CHILD_LD_PRELOAD"));
    }

    // Every unit off the bus, and the worker past A0, where it forgets the unit it held: the next unit is new to it.
    // (The text of a failed write stays after its unit has gone.)
    void init()
    {
        if (::getuid() != 0)
            return;
        const Count restarts(&SM_A::sig_A0_entered);
        real.unplugAll();
        QVERIFY(reach(sm_B->B1, guest_unit_timeout_ms));
        QVERIFY(QTest::qWaitFor([&restarts] { return restarts() >= 1; }, guest_unit_timeout_ms));
    }

    // The plain road: named, written, read back, "Done"; the unit's new enumeration after its leave has a new node
    void upgrades()
    {
        if (::getuid() != 0)
            QSKIP("the unit's files are the guest's root's");
        std::atomic<int> changes{0};
        DFU::UsbWatch watch([&changes] { ++changes; });
        QVERIFY(watch.active());
        QVERIFY(real.plug(serials.unit("a")));
        QVERIFY(reach(sm_B->B2, guest_unit_timeout_ms));
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.3.0"));
        // the watch saw the kernel's node of the device appear
        const QString first_node = real.node("a");
        QVERIFY(!first_node.isEmpty());
        QVERIFY(QFile::exists(first_node));
        QVERIFY(changes > 0);

        const size_t mark = history().size();
        click_install();
        QVERIFY(reach(sm_B->B6, write_timeout_ms));
        QCOMPARE(states_since(mark), (QStringList{"B3", "B1", "B4", "B6"}));
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("Done. Disconnect USB cable."));
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.4.2"));
        const QByteArray firmware = VirtualBus::embeddedFirmware();
        QVERIFY(firmware.size() > 0);
        QVERIFY(real.bus.flash("a").startsWith(firmware));
        // left DFU mode and came back: a new device to the kernel, with a node of its own
        const QString second_node = real.node("a");
        QVERIFY(!second_node.isEmpty());
        QVERIFY2(second_node != first_node, qPrintable(first_node + " " + second_node));
        QVERIFY(!QFile::exists(first_node));

        // pulled: the node goes, and the window says there is no unit
        const int before = changes;
        real.unplug("a");
        QVERIFY(reach(sm_B->B1, guest_unit_timeout_ms));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(second_node), guest_unit_timeout_ms);
        QTRY_VERIFY_WITH_TIMEOUT(changes > before, guest_unit_timeout_ms);
        shows(text("status_noDev"));
    }

    void twoUnitsAreNotServed()
    {
        if (::getuid() != 0)
            QSKIP("the unit's files are the guest's root's");
        QVERIFY(real.plugTogether({serials.unit("a"), serials.unit("b")}));
        shows(text("status_severalUnits"));
        QVERIFY(!mainWindow->installButton->isEnabled());
    }

    // The cable pulled part-way through the write: the write failed, and nothing says otherwise
    void unpluggedDuringTheWrite()
    {
        if (::getuid() != 0)
            QSKIP("the unit's files are the guest's root's");
        VirtualBus::Unit u = serials.unit("a");
        u.faults = QStringList{"fault-vanish-download=12"};
        QVERIFY(real.plug(u));
        QVERIFY(reach(sm_B->B2, guest_unit_timeout_ms));
        const size_t mark = history().size();
        const size_t log = log_mark();
        click_install();
        shows(text("status_writeFailed"), write_timeout_ms);
        QVERIFY(!states_since(mark).contains("B6"));
        QVERIFY(!logged_since(log, status_line(text("status_verifyDiffers"))));
        QVERIFY(!real.bus.flash("a").startsWith(VirtualBus::embeddedFirmware()));
    }

    // A user the node is not open to (no seat, so the rule's uaccess tag gives no access list) is told so
    void accessIsRefused()
    {
        if (::getuid() == 0)
            QSKIP("run as a user without access to the device nodes");
        const QString node = qEnvironmentVariable("QUORVEL_USB_NODE");
        QVERIFY2(QFile::exists(node), qPrintable(node));
        QVERIFY(::access(QFile::encodeName(node).constData(), W_OK) != 0);
        shows(text("status_accessDenied"));
        QVERIFY(!mainWindow->installButton->isEnabled());
    }
};

// The units on the guest's bus, the access test's node (made by tests/usb/run.sh) in QUORVEL_USB_NODE
int main(int argc, char** argv)
{
    // nothing of the stand-in for libusb, in the tool or in the dfu-util it starts
    ::unsetenv("LD_LIBRARY_PATH");
    ::unsetenv("QUORVEL_CHILD_LD_LIBRARY_PATH");
    ::unsetenv("QUORVEL_CHILD_LD_PRELOAD");
    ::unsetenv("VUNIT_STATE_DIR");
    static std::vector<QByteArray> tool_arguments{QByteArray(argv[0])};
    static std::vector<char*> tool_argv;
    for (QByteArray& argument : tool_arguments)
        tool_argv.push_back(argument.data());
    static int tool_argc = static_cast<int>(tool_argv.size());
    QApplication application(tool_argc, tool_argv.data());
    Timing::set_durations(short_waits());
    GUI_init();
    record_states();
    count_listings();
    tst_UsbE2E tests;
    const int result = QTest::qExec(&tests, argc, argv);
    messages().reset();
    qInstallMessageHandler(nullptr);
    GUI_cleanup(result);
    return result;
}

#include "tst_usb_e2e.moc"
