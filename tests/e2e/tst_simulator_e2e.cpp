// The whole program in simulator mode (-s), over the simulator's own configurations: the upgrade from the identity read
// to "Done", a failure of each kind, and a write held part-way. It needs nothing of the platform but the simulator, so
// that the Windows build runs it under Wine as the Linux build does.
#include "e2e_harness.h"

#include "embedded_dfu_util.h"
#include "simulator_setup/simulator.h"
#include "support/support_misc.h"
#include "workdir/files.h"

using namespace e2e;

class tst_SimulatorE2E : public ProgramTest
{
    Q_OBJECT

public:
    using ProgramTest::ProgramTest;

private:
    // The unit of the configuration, loaded as a user loads it; its directory
    QString load(const QString& configuration)
    {
        if (simulator::sim_setup_prepared_config(configuration) != 0)
            return QString();
        return bus.unitPath(QStringLiteral("unit-1"));
    }

    // The status line shows the text, and keeps it while the worker lists the units a few times more
    bool showsAndKeeps(const QString& status)
    {
        if (!QTest::qWaitFor([&] { return mainWindow->statusLabel->text() == status; }, unit_timeout_ms)) {
            qWarning() << "the status line shows" << mainWindow->statusLabel->text() << "instead of" << status;
            return false;
        }
        return let_listings_pass() && mainWindow->statusLabel->text() == status;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(simulator::use, "run with QUORVEL_E2E_TOOL_ARGS=-s");
        keep_messages();
    }

    void init() { QVERIFY(start_from_an_empty_bus(bus)); }

    void cleanup() { bus.unplugAll(); }

    // Identity read, write, restart, read-back and verification, with the image in the unit at the end
    void upgrades()
    {
        const QString unit_dir = load(QStringLiteral("upgradable"));
        QVERIFY(!unit_dir.isEmpty());
        QVERIFY(reach(sm_B->B2));
        QVERIFY(mainWindow->installButton->isEnabled());
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.3.0"));
        QCOMPARE(read_file(Files::path_of(Files::uploaded_OTP_bin)), read_file(unit_dir + "/otp.bin").left(512));

        const size_t mark = history().size();
        click_install();
        QVERIFY(reach(sm_B->B6, 40000));
        QCOMPARE(states_since(mark), (QStringList{"B3", "B1", "B4", "B6"}));
        QCOMPARE(history()[mark + 1].status, text("status_restarting"));
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("Done. Disconnect USB cable."));
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.4.2"));
        const QByteArray firmware = VirtualBus::embeddedFirmware();
        QVERIFY(!firmware.isEmpty());
        QVERIFY(read_file(unit_dir + "/flash.bin").startsWith(firmware));
        QCOMPARE(read_file(Files::path_of(Files::uploaded_FW_bin)), firmware);
        // the unit came back from the write at a new address
        QVERIFY(QFile::exists(unit_dir + "/address"));
    }

    void upToDateVerifiesByItself()
    {
        QVERIFY(!load(QStringLiteral("up-to-date")).isEmpty());
        QVERIFY(reach(sm_B->B6, 40000));
        QVERIFY(!mainWindow->installButton->isEnabled());
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("Done. Disconnect USB cable."));
    }

    // A unit the tool does not serve: the window says why, offers nothing, and stays so while it is attached
    void unitNotServed_data()
    {
        QTest::addColumn<QString>("configuration");
        QTest::addColumn<QString>("status");
        // the help page's section the text links to; empty: it links to none
        QTest::addColumn<QString>("help");

        // dfu-util 0.9 names no reason for a unit it cannot open: outside Windows that reads as access. A unit that
        // libusb does not support is one without a driver on Windows, and one that fails to open elsewhere.
        const bool windows = support_misc::compiled_for_platform(support_misc::Platform::windows);
        const char* unsupported = windows                                        ? "status_noDriver"
                                  : embedded_dfu_util::says_why_it_cannot_open() ? "status_openFails"
                                                                                 : "status_accessDenied";
        const char* unsupported_help = windows                                        ? "no-driver"
                                       : embedded_dfu_util::says_why_it_cannot_open() ? ""
                                                                                      : "access-denied";
        QTest::newRow("other product") << "other-product" << text("status_otherProduct").arg("Stu-40", "M4") << "";
        QTest::newRow("blank OTP") << "blank-otp" << text("status_blankOTP") << "";
        QTest::newRow("several units") << "two-units" << text("status_severalUnits") << "";
        QTest::newRow("no serial number") << "no-serial" << text("status_noSerial") << "";
        QTest::newRow("read-protected") << "read-protected" << text("status_readProtected") << "";
        QTest::newRow("held by another program") << "busy" << text("status_busy") << "";
        QTest::newRow("no driver") << "no-driver" << text(unsupported) << unsupported_help;
        // WinUSB opens a unit for one program at a time: there the listing is refused, which elsewhere is access
        QTest::newRow("held by another program, as on Windows")
            << "busy-windows" << text(windows ? "status_busy" : "status_accessDenied")
            << (windows ? "" : "access-denied");
    }
    void unitNotServed()
    {
        QFETCH(QString, configuration);
        QFETCH(QString, status);
        QFETCH(QString, help);
        // A unit refused access, or without a driver (Windows), is no news for a while after it appears: udev may be
        // granting access, Windows binding the driver
        const int settle_ms = status == text("status_noDriver")       ? Timing::durations().driver_settle_ms
                              : status == text("status_accessDenied") ? Timing::durations().device_settle_ms
                                                                      : 0;
        QElapsedTimer since_plugged;
        since_plugged.start();
        const QString unit_dir = load(configuration);
        QVERIFY(!unit_dir.isEmpty());
        const QByteArray flash = read_file(unit_dir + "/flash.bin");
        QVERIFY(QTest::qWaitFor([&] { return mainWindow->statusLabel->text() == status; }, unit_timeout_ms));
        const qint64 shown_after_ms = since_plugged.elapsed();
        QVERIFY2(shown_after_ms >= settle_ms, qPrintable(QString::number(shown_after_ms)));
        QVERIFY(showsAndKeeps(status));
        QCOMPARE(mainWindow->statusLabel->helpSection(), help);
        QVERIFY(!mainWindow->installButton->isEnabled());
        QVERIFY(!mainWindow->progressBar->isVisible());
        QCOMPARE(read_file(unit_dir + "/flash.bin"), flash);

        bus.unplugAll();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_noDev"), unit_timeout_ms);
    }

    // The write fails part-way, after the information block: the unit, read again, is verified, and the window says
    // what became of the write and offers it again
    void writeFails()
    {
        const QString unit_dir = load(QStringLiteral("download-fails"));
        QVERIFY(!unit_dir.isEmpty());
        QVERIFY(reach(sm_B->B2));
        const size_t mark = history().size();
        click_install();
        QVERIFY(reach(sm_B->B7, 40000));
        QCOMPARE(states_since(mark), (QStringList{"B3", "B1", "B4", "B7"}));
        QVERIFY(showsAndKeeps(text("status_writeFailed")));
        QVERIFY(mainWindow->installButton->isEnabled());
        QVERIFY(!read_file(unit_dir + "/flash.bin").startsWith(VirtualBus::embeddedFirmware()));
    }

    // The write goes through, but what the unit reads back differs: the window offers the write again
    void verificationDiffers()
    {
        QVERIFY(!load(QStringLiteral("verify-differs")).isEmpty());
        QVERIFY(reach(sm_B->B2));
        click_install();
        QVERIFY(reach(sm_B->B7, 40000));
        QCOMPARE(mainWindow->statusLabel->text(), text("status_verifyDiffers"));
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("FW differs"));
        QVERIFY(mainWindow->installButton->isEnabled());
    }

    // A write held part-way (the unit takes no block past the eighth until the test lets it go on): the window shows
    // the write for as long as it lasts, the unit holds only what was written, and the upgrade ends as usual
    void writeHeldPartWay()
    {
        const QString unit_dir = load(QStringLiteral("upgradable"));
        QVERIFY(!unit_dir.isEmpty());
        QVERIFY(reach(sm_B->B2));
        QVERIFY(write_file(unit_dir + "/hold-download", "8\n"));
        const Count started(&SM_A::sig_FwRunStarted);
        click_install();
        QTRY_COMPARE_WITH_TIMEOUT(started(), 1, unit_timeout_ms);
        QVERIFY(in_state(sm_B->B3));
        QCOMPARE(mainWindow->statusLabel->text(), text("status_writing"));
        QVERIFY(mainWindow->progressBar->isVisible());
        QVERIFY(!read_file(unit_dir + "/flash.bin").startsWith(VirtualBus::embeddedFirmware()));

        QVERIFY(QFile::remove(unit_dir + "/hold-download"));
        QVERIFY(reach(sm_B->B6, 40000));
        QVERIFY(read_file(unit_dir + "/flash.bin").startsWith(VirtualBus::embeddedFirmware()));
    }
};

int main(int argc, char** argv)
{
    return e2e::run<tst_SimulatorE2E>(argc, argv);
}
#include "tst_simulator_e2e.moc"
