// The road of one upgrade and its side roads, as the user sees them, against the real dfu-util and virtual units.
#include "e2e_harness.h"

#include "embedded_dfu_util.h"
#include "gui/log_window_dialog.h"
#include "workdir/files.h"

#include <QAccessible>
#include <QScopeGuard>
#include <QTextDocumentFragment>

#include <atomic>
#include <functional>
#include <memory>

using namespace e2e;

namespace {

// The product of the firmware the tool carries
const QString embedded_product = QStringLiteral("M4");

// A status text as the log records it
QString status_line(const QString& shown)
{
    const QString plain = QTextDocumentFragment::fromHtml(shown).toPlainText().simplified();
    return QStringLiteral("Status: \"%1\"").arg(plain);
}

} // namespace

class tst_UpgradeE2E : public ProgramTest
{
    Q_OBJECT

public:
    using ProgramTest::ProgramTest;

private:
    UnitSerials serials{0x3276365C, QStringLiteral("3436")};

    VirtualBus::Unit unit(const QString& name) { return serials.unit(name); }

    // Checks that the flow stays in B1 while the worker lists the units again and again: these units must never be
    // offered.
    void staysWithoutUnit(const QString& status = text("status_noDev"))
    {
        const size_t mark = history().size();
        QVERIFY(let_listings_pass(5));
        QCOMPARE(states_since(mark), QStringList());
        QVERIFY(in_state(sm_B->B1));
        QVERIFY(!mainWindow->installButton->isEnabled());
        QCOMPARE(mainWindow->statusLabel->text(), status);
        QVERIFY(!mainWindow->progressBar->isVisible());
    }

    // From each read of a unit on, the window is busy (as a slow one would be) until the worker has got as far as
    // done() says, so that the flow hears of the read only afterwards.
    static QMetaObject::Connection busyWindowUntil(std::function<bool()> done)
    {
        return connect(
            sm_A, &SM_A::sig_readingInfo, sm_A,
            [done] {
                QMetaObject::invokeMethod(
                    qApp,
                    [done] {
                        QElapsedTimer clock;
                        clock.start();
                        while (!done() && clock.elapsed() < unit_timeout_ms)
                            QThread::msleep(5);
                    },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection);
    }

    // At the worker's next signal, in its thread, unit a is pulled, unit b let onto the bus and the install button
    // clicked, all before the worker goes on; true once that has happened.
    template<typename Signal> bool exchangeAndClickAt(Signal signal)
    {
        std::atomic<bool> done{false};
        const QMetaObject::Connection exchange = connect(
            sm_A, signal, sm_A,
            [this, &done] {
                if (done.exchange(true))
                    return;
                bus.unplug("a");
                bus.clearFault("b", "absent-until");
                QMetaObject::invokeMethod(
                    mainWindow->installButton, [] { QTest::mouseClick(mainWindow->installButton, Qt::LeftButton); },
                    Qt::BlockingQueuedConnection);
            },
            Qt::DirectConnection);
        const bool happened = QTest::qWaitFor([&done] { return done.load(); }, unit_timeout_ms);
        disconnect(exchange);
        return happened;
    }

    // The status line says it, and the log records what the user was told.
    void shows(const QString& status, int timeout_ms = unit_timeout_ms)
    {
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), status, timeout_ms);
        QVERIFY2(logged(status_line(status)), qPrintable(status_line(status)));
    }

private slots:
    void initTestCase() { keep_messages(); }

    void init()
    {
        // The worker passes A0, where it forgets the unit it held, after the bus is empty: the next unit is new to it.
        static std::atomic<bool> forgotten;
        forgotten = false;
        const QMetaObject::Connection a0 = connect(
            sm_A, &SM_A::sig_A0_entered, sm_A, [] { forgotten = true; }, Qt::DirectConnection);
        const auto disconnect_a0 = qScopeGuard([a0] { QObject::disconnect(a0); });
        bus.unplugAll();
        QVERIFY(reach(sm_B->B1));
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_noDev"), unit_timeout_ms);
        QTRY_VERIFY_WITH_TIMEOUT(forgotten, unit_timeout_ms);
    }

    void cleanup() { bus.unplugAll(); }

    void startsWithoutUnit()
    {
        QCOMPARE(history().front().state, QStringLiteral("B1"));
        QVERIFY(!mainWindow->installButton->isEnabled());
        QCOMPARE(mainWindow->statusLabel->text(), text("status_noDev"));
        QVERIFY(!mainWindow->progressBar->isVisible());
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("This text should not be visible!"));
        // what assistive technology reads of the hidden bar: its own name, never that text
        QCOMPARE(QAccessible::queryAccessibleInterface(mainWindow->progressBar)->text(QAccessible::Name),
                 ProgressBar::own_name());
    }

    void mainRoad()
    {
        VirtualBus::Unit u = unit("a");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        QVERIFY(mainWindow->installButton->isEnabled());
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.3.0"));
        QVERIFY(!mainWindow->progressBar->isVisible());
        // the identification's working files are what the unit holds
        QCOMPARE(read_file(Files::path_of(Files::uploaded_OTP_bin)),
                 read_file(bus.unitPath("a") + "/otp.bin").left(512));
        QCOMPARE(read_file(Files::path_of(Files::uploaded_FW_info_bin)), bus.flash("a").left(2048));

        const size_t mark = history().size();
        click_install();
        QVERIFY(mainWindow->progressBar->isVisible());
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("Upgrading firmware"));
        QVERIFY(in_state(sm_B->B3));

        QVERIFY(reach(sm_B->B6, 40000));
        QCOMPARE(states_since(mark), (QStringList{"B3", "B1", "B4", "B6"}));
        // from the end of the write until the unit is read again it restarts, and the window says so
        const Seen& b1 = history()[mark + 1];
        QCOMPARE(b1.status, text("status_restarting"));
        QVERIFY(logged(status_line(text("status_restarting"))));
        QVERIFY(!b1.bar_visible);
        QVERIFY(!b1.install);
        const Seen& b4 = history()[mark + 2];
        QCOMPARE(b4.status, text("status_devConn").arg("M4"));
        QVERIFY(b4.bar_visible);
        QCOMPARE(b4.bar_format, QStringLiteral("Uploading & verifying"));
        QVERIFY(!b4.install);
        const Seen& b6 = history()[mark + 3];
        QVERIFY(b6.bar_visible);
        QCOMPARE(b6.bar_format, QStringLiteral("Done. Disconnect USB cable."));
        QCOMPARE(b6.bar_value, mainWindow->progressBar->maximum());
        QCOMPARE(b6.status, rev_text("M4", "1.4.2"));

        const QByteArray firmware = VirtualBus::embeddedFirmware();
        QVERIFY(firmware.size() > 0);
        QVERIFY(bus.flash("a").startsWith(firmware));
        QCOMPARE(read_file(Files::path_of(Files::uploaded_FW_bin)), firmware);
        QCOMPARE(read_file(Files::path_of(Files::desired_FW_bin)), firmware);

        // a log saved now ends with the outcome, as the window tells it
        const QString saved = logWindow->dialog->saved_text();
        QVERIFY2(QRegularExpression("\n(\\d\\d:\\d\\d:\\d\\d\\.\\d{3}) Outcome: Done\\. Disconnect USB cable\\.\n"
                                    "\\1 Outcome: Connected to an M4 with firmware version 1\\.4\\.2\n$")
                     .match(saved)
                     .hasMatch(),
                 qPrintable(saved.right(300)));

        // the result stays on screen while the unit is attached
        QVERIFY(let_listings_pass());
        QVERIFY(in_state(sm_B->B6));
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("Done. Disconnect USB cable."));

        bus.unplug("a");
        QVERIFY(reach(sm_B->B1));
        QCOMPARE(mainWindow->statusLabel->text(), text("status_noDev"));
        QVERIFY(!mainWindow->progressBar->isVisible());
        QVERIFY(!mainWindow->installButton->isEnabled());
    }

    // With the part's own erase and programming times the bar shows how far the write has got, and is full only
    // once dfu-util has ended and the image is in the unit.
    void barFollowsTheWrite()
    {
        const QByteArray timing = qgetenv("VUNIT_TIMING");
        qputenv("VUNIT_TIMING", "realistic");
        VirtualBus::Unit u = unit("a");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));

        // What the worker reported, seen as it reports it, in its own thread; for a full run also whether dfu-util
        // still ran and whether the unit held the image (looked at only then: the worker waits while it is looked at).
        struct Reported
        {
            int percent;
            int dfu_util_running;
            bool written;
        };
        QMutex reported_mutex;
        std::vector<Reported> reported;
        const QByteArray firmware = VirtualBus::embeddedFirmware();
        const QMetaObject::Connection report = connect(
            sm_A, &SM_A::sig_FwProgress, sm_A,
            [&](int percent) {
                Reported r{percent, -1, false};
                if (percent == 100) {
                    r.dfu_util_running = running_dfu_util_children();
                    r.written = bus.flash("a").startsWith(firmware);
                }
                QMutexLocker lock(&reported_mutex);
                reported.push_back(r);
            },
            Qt::DirectConnection);
        // What the bar showed
        struct Shown
        {
            int value;
            QString format;
            bool timed;
            QString status;
        };
        std::vector<Shown> shown;
        ProgressBar* bar = mainWindow->progressBar;
        const QMetaObject::Connection record = connect(bar, &QProgressBar::valueChanged, this, [&](int value) {
            shown.push_back({value, bar->format(), bar->isRunning(), mainWindow->statusLabel->text()});
        });
        click_install();
        const bool done = reach(sm_B->B6, 60000);
        disconnect(record);
        disconnect(report);
        qputenv("VUNIT_TIMING", timing);
        QVERIFY(done);

        QStringList listed;
        for (const Reported& r : reported)
            listed << QString::number(r.percent);
        const QString heard = listed.join(' ');
        // The write's reports rise while dfu-util erases and writes: one read of its output gives one report, so
        // several mean several reads while it ran. 100 comes once it has ended, with the image in the unit; the
        // read-back's reports follow.
        size_t write_end = 0;
        while (write_end < reported.size() && reported[write_end].percent < 100) {
            QVERIFY2(write_end == 0 || reported[write_end].percent > reported[write_end - 1].percent,
                     qPrintable(heard));
            ++write_end;
        }
        QVERIFY2(write_end >= 5 && write_end < reported.size(), qPrintable(heard));
        QVERIFY2(std::any_of(reported.begin(), reported.begin() + write_end,
                             [](const Reported& r) { return r.percent > 0 && r.percent < 50; }),
                 qPrintable(heard));
        QVERIFY2(std::any_of(reported.begin(), reported.begin() + write_end,
                             [](const Reported& r) { return r.percent >= 50; }),
                 qPrintable(heard));
        QCOMPARE(reported[write_end].dfu_util_running, 0);
        QVERIFY(reported[write_end].written);

        QStringList values;
        std::vector<Shown> writing;
        for (const Shown& s : shown) {
            if (s.format != QLatin1String("Upgrading firmware"))
                continue;
            writing.push_back(s);
            values << QStringLiteral("%1%2").arg(s.value).arg(s.timed ? "t" : "");
        }
        const QString seen = values.join(' ');
        // the bar followed: the timed run alone would be below 10 % of its 100 s, and would still be running
        int followed = 0;
        int previous = -1;
        for (const Shown& s : writing) {
            if (s.timed)
                continue;
            ++followed;
            QVERIFY2(s.value >= previous, qPrintable(seen));
            previous = s.value;
            // all the while the write runs, the window says not to unplug the unit
            QCOMPARE(s.status, text("status_writing"));
        }
        QVERIFY2(followed >= 5, qPrintable(seen));
        QVERIFY2(!writing.empty() && writing.back().value == bar->maximum() && !writing.back().timed, qPrintable(seen));
        QVERIFY(bus.flash("a").startsWith(firmware));
    }

    void upToDateVerifiesByItself()
    {
        VirtualBus::Unit u = unit("a");
        u.embedded_firmware = true;
        const size_t mark = history().size();
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B6));
        QCOMPARE(states_since(mark), (QStringList{"B4", "B6"}));
        QVERIFY(!mainWindow->installButton->isEnabled());
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("Done. Disconnect USB cable."));
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.4.2"));
    }

    void verificationDiffersThenASecondClickUpgrades()
    {
        VirtualBus::Unit u = unit("a");
        u.embedded_firmware = true;
        u.faults = QStringList{"fault-readback=4096"};
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B7));
        QVERIFY(mainWindow->installButton->isEnabled());
        QVERIFY(!mainWindow->progressBar->isVisible());
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("FW differs"));
        shows(text("status_verifyDiffers"));

        bus.clearFault("a", "fault-readback");
        const size_t mark = history().size();
        click_install();
        QVERIFY(reach(sm_B->B6, 40000));
        QCOMPARE(states_since(mark), (QStringList{"B3", "B1", "B4", "B6"}));
    }

    // The unit goes while its flash is read back, which holds the image all the same: nothing was compared, so the
    // window says that the unit could not be read back, never that its firmware differs; the write is offered again
    // (until the listing shows it gone).
    void readBackCutShortIsNoDifference()
    {
        VirtualBus::Unit u = unit("a");
        u.embedded_firmware = true;
        u.faults = QStringList{"fault-vanish-upload=10"};
        u.leave_ms = 3600 * 1000;
        const size_t mark = history().size();
        const size_t log = log_mark();
        QVERIFY(bus.plug(u));
        // B7 lasts until the next listing finds the unit gone
        QTRY_VERIFY_WITH_TIMEOUT(states_since(mark).contains("B7"), unit_timeout_ms);
        const Seen* b7 = last_seen("B7");
        QCOMPARE(b7->status, text("status_notReadBack"));
        QVERIFY(b7->install);
        QVERIFY(!b7->bar_visible);
        QVERIFY(logged(status_line(text("status_notReadBack"))));
        QVERIFY(reach(sm_B->B1));
        QCOMPARE(states_since(mark), (QStringList{"B4", "B7", "B1"}));
        QVERIFY(!logged_since(log, status_line(text("status_verifyDiffers"))));
        QVERIFY(bus.flash("a").startsWith(VirtualBus::embeddedFirmware()));
    }

    // Key A enables the button without a unit; a click then commands nothing, so nothing shows that anything runs.
    void aClickWithoutUnitChangesNothing()
    {
        QVERIFY(!mainWindow->installButton->isEnabled());
        QTest::keyClick(mainWindow, Qt::Key_A);
        QVERIFY(mainWindow->installButton->isEnabled());
        const auto disable = qScopeGuard([] {
            if (mainWindow->installButton->isEnabled())
                QTest::keyClick(mainWindow, Qt::Key_A);
        });
        const size_t mark = history().size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        QVERIFY(let_listings_pass());
        QCOMPARE(states_since(mark), QStringList());
        QVERIFY(!mainWindow->progressBar->isVisible());
        QCOMPARE(mainWindow->statusLabel->text(), text("status_noDev"));
        // the button is still the one to press: nothing covers it
        QVERIFY(mainWindow->installButton->isEnabled());
    }

    // A unit without product identity written through key A (a service road): the window names no model, for it has
    // none, and it is a unit without identity again once it is back.
    void blankOtpWrittenThroughKeyA()
    {
        VirtualBus::Unit u = unit("a");
        u.otp_type = QStringLiteral("blank");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B9));
        const size_t mark = history().size();
        const size_t log = log_mark();
        QTest::keyClick(mainWindow, Qt::Key_A);
        click_install();
        QVERIFY(in_state(sm_B->B3));
        QVERIFY(mainWindow->progressBar->isVisible());
        QCOMPARE(last_seen("B3")->status, text("status_unidentifiedUnit"));
        QVERIFY(reach(sm_B->B9, 40000));
        QCOMPARE(states_since(mark), (QStringList{"B3", "B1", "B9"}));
        QVERIFY(bus.flash("a").startsWith(VirtualBus::embeddedFirmware()));
        shows(text("status_blankOTP"));
        QVERIFY(!logged_since(log, QStringLiteral("N/A")));
    }

    // A second unit plugged in while the first is written: the write goes on to its end, and the window says that it
    // ended and that the written unit is not checked while the other is there; alone again, it is.
    void secondUnitDuringTheWrite()
    {
        VirtualBus::Unit u = unit("a");
        u.faults = QStringList{"hold-download=2"};
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        const Count downloading(&SM_A::sig_FwDownloading);
        const Count downloaded(&SM_A::sig_FwDownloaded);
        click_install();
        QTRY_COMPARE_WITH_TIMEOUT(downloading(), 1, unit_timeout_ms);
        VirtualBus::Unit other = unit("b");
        other.otp_type = other.fw_type = QStringLiteral("MRBL");
        QVERIFY(bus.plug(other));
        bus.clearFault("a", "hold-download");
        QTRY_COMPARE_WITH_TIMEOUT(downloaded(), 1, unit_timeout_ms);
        QVERIFY(bus.flash("a").startsWith(VirtualBus::embeddedFirmware()));
        shows(text("status_severalAfterWrite"));
        QVERIFY(!mainWindow->installButton->isEnabled());

        bus.unplug("b");
        QVERIFY(reach(sm_B->B6, 40000));
    }

    void anotherProductCannotBeUpgraded()
    {
        VirtualBus::Unit u = unit("a");
        u.otp_type = u.fw_type = QStringLiteral("MRBL");
        u.fw_revision = QStringLiteral("2.0.0");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B8));
        QVERIFY(!mainWindow->installButton->isEnabled());
        shows(text("status_otherProduct").arg("Stu-40", embedded_product));
        QVERIFY(!mainWindow->progressBar->isVisible());
        bus.unplug("a");
        QVERIFY(reach(sm_B->B1));
    }

    void blankOtpCannotBeUpgraded()
    {
        VirtualBus::Unit u = unit("a");
        u.otp_type = QStringLiteral("blank");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B9));
        QVERIFY(!mainWindow->installButton->isEnabled());
        shows(text("status_blankOTP"));
        QVERIFY(!mainWindow->progressBar->isVisible());
        QVERIFY(logged("OTP is blank."));
        // the window does not tell anything else on the way
        QVERIFY(!logged(status_line(text("status_devRevUnknown").arg("N/A"))));
    }

    void unknownTypeIsAnotherProduct()
    {
        VirtualBus::Unit u = unit("a");
        u.otp_type = QStringLiteral("0x99");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B8));
        QVERIFY(!mainWindow->installButton->isEnabled());
        // what it is not, and what to do
        shows(text("status_unknownProduct").arg(embedded_product));
        QVERIFY(logged("Unknown device type according to OTP info,"));
    }

    void erasedFlashIsOfferedTheUpgrade()
    {
        VirtualBus::Unit u = unit("a");
        u.fw_type.clear();
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        QVERIFY(mainWindow->installButton->isEnabled());
        QCOMPARE(mainWindow->statusLabel->text(), text("status_devRevUnknown").arg("M4"));
    }

    void twoUnitsAreNotServed()
    {
        // both come onto the bus at the same moment, so that no listing sees one of them alone
        QVERIFY(bus.plugTogether({unit("a"), unit("b")}));
        shows(text("status_severalUnits"));
        staysWithoutUnit(text("status_severalUnits"));

        // with one of them gone the other is served
        bus.unplug("b");
        QVERIFY(reach(sm_B->B2));
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.3.0"));
    }

    void unitWithoutSerialIsNotServed()
    {
        VirtualBus::Unit u = unit("a");
        u.serial.clear();
        QVERIFY(bus.plug(u));
        shows(text("status_noSerial"));
        QVERIFY(logged("A DFU device without a serial number is attached; it is not used"));
        staysWithoutUnit(text("status_noSerial"));
        // the text goes with the unit
        bus.unplug("a");
        shows(text("status_noDev"));
    }

    // A unit running a newer revision is still offered the write (going back is the user's choice), and the window
    // says so.
    void newerRevisionIsOfferedAndSaidSo_data()
    {
        QTest::addColumn<QString>("revision");
        QTest::addColumn<QString>("status");
        QTest::newRow("newer") << "2.0.0" << text("status_newerRevision").arg("2.0.0", "1.4.2");
        QTest::newRow("newer by a part of two digits")
            << "1.4.10" << text("status_newerRevision").arg("1.4.10", "1.4.2");
        QTest::newRow("not to be compared") << "1.4.2-rc1" << text("status_otherRevision").arg("1.4.2-rc1", "1.4.2");
        QTest::newRow("older") << "1.4.1" << rev_text("M4", "1.4.1");
    }
    void newerRevisionIsOfferedAndSaidSo()
    {
        QFETCH(QString, revision);
        QFETCH(QString, status);
        VirtualBus::Unit u = unit("a");
        u.fw_revision = revision;
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        QVERIFY(mainWindow->installButton->isEnabled());
        shows(status);
        click_install();
        QVERIFY(reach(sm_B->B6, 40000));
        QVERIFY(bus.flash("a").startsWith(VirtualBus::embeddedFirmware()));
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.4.2"));
    }

    void accessDeniedIsExplained()
    {
        VirtualBus::Unit u = unit("a");
        u.faults = QStringList{"fault-access-denied"};
        QVERIFY(bus.plug(u));
        shows(text("status_accessDenied"));
        staysWithoutUnit(text("status_accessDenied"));
        QVERIFY(logged("A DFU device is attached but cannot be opened: 0483:df11"));
        QVERIFY(logged("udev rule"));

        // the text goes with the unit
        bus.unplug("a");
        shows(text("status_noDev"));
        QVERIFY(in_state(sm_B->B1));
    }

    // A unit that does not open for another reason than access (an empty flash: LIBUSB_ERROR_IO) has a text of its
    // own, and no udev advice; a dfu-util that gives no reason leaves it looking like access denied.
    void unitThatDoesNotOpenIsExplained()
    {
        VirtualBus::Unit u = unit("a");
        u.faults = QStringList{"flash.bin="};
        QVERIFY(bus.plug(u));
        const bool told_apart = embedded_dfu_util::says_why_it_cannot_open();
        shows(text(told_apart ? "status_openFails" : "status_accessDenied"));
        const QStringList warnings = messages()->containing("A DFU device is attached but cannot be opened: 0483:df11");
        QVERIFY(!warnings.isEmpty());
        QCOMPARE(warnings.last().contains("udev rule"), !told_apart);
        QVERIFY(in_state(sm_B->B1));

        bus.unplug("a");
        shows(text("status_noDev"));
    }

    // The program's dfu-util cannot be started (its file lost the execute bit, as on a working directory mounted
    // noexec): the window says so, and carries on once it runs again.
    void helperThatCannotRunIsExplained()
    {
        if (!qgetenv("QUORVEL_E2E_TOOL_ARGS").isEmpty())
            QSKIP(
                "the simulator's script is shared by every test of the build: only the extracted dfu-util is changed");
        QFile helper(Files::path_of(Files::dfu_util_executable));
        const QFileDevice::Permissions permissions = helper.permissions();
        QVERIFY(helper.setPermissions(permissions & ~(QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                      QFileDevice::ExeOther | QFileDevice::ExeUser)));
        shows(text("status_helperFails"));
        QVERIFY(logged("Could not start"));
        QVERIFY(helper.setPermissions(permissions));
        shows(text("status_noDev"));
        QVERIFY(bus.plug(unit("a")));
        QVERIFY(reach(sm_B->B2));
    }

    void failedDownloadOffersTheUpgradeAgain_data()
    {
        QTest::addColumn<QString>("block");
        QTest::addColumn<QStringList>("states");
        QTest::newRow("at the first block: the revision read again is the old one")
            << "1" << QStringList{"B3", "B1", "B2"};
        // as the simulator's download-fails: the information block was written, so the unit is verified
        QTest::newRow("at the third block: the revision read again is the new one")
            << "3" << QStringList{"B3", "B1", "B4", "B7"};
    }
    void failedDownloadOffersTheUpgradeAgain()
    {
        QFETCH(QString, block);
        QFETCH(QStringList, states);
        VirtualBus::Unit u = unit("a");
        u.faults = QStringList{"fault-download-error=" + block + " 6"};
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        const size_t mark = history().size();
        click_install();
        QTRY_VERIFY_WITH_TIMEOUT(states_since(mark).size() >= states.size(), 40000);
        QCOMPARE(states_since(mark).mid(0, states.size()), states);
        // the unit is offered the write again, and the window says what became of the last one
        QVERIFY(mainWindow->installButton->isEnabled());
        shows(text("status_writeFailed"));
        QVERIFY(!mainWindow->progressBar->isVisible());
        QVERIFY(logged("Exit with"));
        // it stays while the unit is there, and goes with it
        QVERIFY(let_listings_pass());
        QCOMPARE(mainWindow->statusLabel->text(), text("status_writeFailed"));
        bus.unplug("a");
        QVERIFY(reach(sm_B->B1));
        shows(text("status_noDev"));
    }

    void unpluggedDuringDownloadIsCaughtByTheVerification()
    {
        VirtualBus::Unit u = unit("a");
        u.faults = QStringList{"fault-vanish-download=12"};
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        const size_t mark = history().size();
        const size_t log = log_mark();
        click_install();
        // the head of the flash, with its information block, was written before the cable went
        // the write's failure is told while the unit is away
        shows(text("status_writeFailed"));
        QVERIFY(reach(sm_B->B7, 40000));
        QCOMPARE(states_since(mark), (QStringList{"B3", "B1", "B4", "B7"}));
        QVERIFY(mainWindow->installButton->isEnabled());
        // the difference found is the failed write's: its text stays until the user acts
        QCOMPARE(mainWindow->statusLabel->text(), text("status_writeFailed"));
        QVERIFY(!logged_since(log, status_line(text("status_verifyDiffers"))));
        QVERIFY(!bus.flash("a").startsWith(VirtualBus::embeddedFirmware()));

        bus.clearFault("a", "fault-vanish-download");
        click_install();
        QVERIFY(reach(sm_B->B6, 40000));
        QVERIFY(bus.flash("a").startsWith(VirtualBus::embeddedFirmware()));
    }

    // A unit of another product that waits beside the bus, unseen until it is let in.
    VirtualBus::Unit otherProduct(const QString& name)
    {
        VirtualBus::Unit u = unit(name);
        u.otp_type = u.fw_type = QStringLiteral("MRBL");
        u.fw_revision = QStringLiteral("2.0.0");
        u.appears_at_ms = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
        return u;
    }

    // Where a command was given for a unit that is no longer there: the other unit keeps every byte, the window
    // ends where that unit belongs, and nothing was offered or reported done on the way.
    void endsAtTheOtherProduct(size_t mark, const QByteArray& other_flash)
    {
        QVERIFY(reach(sm_B->B8, 40000));
        // and stays there
        QVERIFY(let_listings_pass());
        QVERIFY(in_state(sm_B->B8));
        QCOMPARE(bus.flash("b"), other_flash);
        for (const QString& state : states_since(mark))
            QVERIFY2(state == "B1" || state == "B3" || state == "B4" || state == "B8",
                     qPrintable(states_since(mark).join(" ")));
        QVERIFY(!mainWindow->installButton->isEnabled());
        QCOMPARE(mainWindow->statusLabel->text(), text("status_otherProduct").arg("Stu-40", embedded_product));
        QVERIFY(!mainWindow->progressBar->isVisible());
        QCOMPARE(sm_A->get_command(), SM_A::none);
    }

    void pendingClickThenUnitExchanged()
    {
        QVERIFY(bus.plug(unit("a")));
        const VirtualBus::Unit other = otherProduct("b");
        QVERIFY(bus.plug(other));
        const QByteArray other_flash = bus.flash("b");
        QVERIFY(reach(sm_B->B2));
        const size_t mark = history().size();

        // At the start of the worker's next scan the unit is exchanged, and the click lands before the scan runs.
        QVERIFY(exchangeAndClickAt(&SM_A::sig_scanning));

        endsAtTheOtherProduct(mark, other_flash);
        QCOMPARE(states_since(mark).front(), QStringLiteral("B3"));
        QVERIFY(logged("Dropped the command download"));
    }

    // At the click the unit offered has been exchanged for another of the product with a serial of its own: the
    // write does not begin, and the window says that nothing was written, until the user acts or the unit goes.
    void exchangedForAnotherSerialBeforeTheWrite()
    {
        QVERIFY(bus.plug(unit("a")));
        VirtualBus::Unit other = unit("b");
        other.appears_at_ms = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
        QVERIFY(bus.plug(other));
        const QByteArray b_flash = bus.flash("b");
        QVERIFY(reach(sm_B->B2));
        const size_t mark = history().size();
        const size_t log = log_mark();

        // As the worker starts to wait for a command: it lists nothing more until the click wakes it.
        QVERIFY(exchangeAndClickAt(&SM_A::sig_A4_entered));

        // the other unit is judged afresh
        QTRY_COMPARE_WITH_TIMEOUT(states_since(mark), (QStringList{"B3", "B1", "B2"}), unit_timeout_ms);
        QVERIFY(logged_since(log, "Dropped the command download"));
        shows(text("status_notWritten"));
        QVERIFY(!logged_since(log, "\"-D\""));
        QVERIFY(!logged_since(log, status_line(text("status_writeFailed"))));
        QVERIFY(!logged_since(log, status_line(text("status_writing"))));
        QVERIFY(mainWindow->installButton->isEnabled());
        // it stays while the unit is there (a wait in which nothing may happen)
        QVERIFY(let_listings_pass());
        QCOMPARE(mainWindow->statusLabel->text(), text("status_notWritten"));
        QCOMPARE(bus.flash("b"), b_flash);

        // and goes with it
        bus.unplug("b");
        QVERIFY(reach(sm_B->B1));
        shows(text("status_noDev"));
    }

    void otherProductPluggedThenRightOnePulled()
    {
        QVERIFY(bus.plug(unit("a")));
        VirtualBus::Unit other = otherProduct("b");
        other.appears_at_ms = 0;
        QVERIFY(reach(sm_B->B2));
        const size_t mark = history().size();

        // The click lands once the worker has seen two units, before the window has heard of it.
        std::atomic<bool> two_units{false};
        QMetaObject::Connection seen = connect(
            sm_A, &SM_A::sig_A0_entered, sm_A, [&two_units] { two_units = true; }, Qt::DirectConnection);
        QVERIFY(bus.plug(other));
        const QByteArray other_flash = bus.flash("b");
        QElapsedTimer clock;
        clock.start();
        // without the event loop, so that the window hears nothing of the second unit before the click
        while (!two_units && clock.elapsed() < unit_timeout_ms)
            QThread::msleep(5);
        disconnect(seen);
        QVERIFY(two_units);
        QVERIFY(in_state(sm_B->B2));
        click_install();
        // the flow has given the command for the unit that goes next
        QTRY_VERIFY_WITH_TIMEOUT(states_since(mark).contains(QStringLiteral("B3")), unit_timeout_ms);
        bus.unplug("a");

        endsAtTheOtherProduct(mark, other_flash);
    }

    // A unit of another product carrying the serial of the one offered, as a cloned serial would, at a device number
    // of its own choosing; it waits beside the bus, unseen until it is let in.
    VirtualBus::Unit sameSerialOtherProduct(const VirtualBus::Unit& offered, int devnum)
    {
        VirtualBus::Unit u = otherProduct("b");
        u.serial = offered.serial;
        u.faults = QStringList{QStringLiteral("address=%1").arg(devnum)};
        return u;
    }

    void sameSerialSwappedBeforeTheClick_data()
    {
        QTest::addColumn<bool>("next_devnum");
        QTest::newRow("at the same device number") << false;
        QTest::newRow("at the next device number") << true;
    }

    // Just before the click the unit offered is exchanged for another product with the same serial, and no listing
    // comes between: the write's own look at the unit finds that it is not the one accepted.
    void sameSerialSwappedBeforeTheClick()
    {
        QFETCH(bool, next_devnum);
        VirtualBus::Unit u = unit("a");
        u.faults = QStringList{"address=5"};
        QVERIFY(bus.plug(u));
        QVERIFY(bus.plug(sameSerialOtherProduct(u, next_devnum ? 6 : 5)));
        const QByteArray other_flash = bus.flash("b");
        QVERIFY(reach(sm_B->B2));
        const size_t mark = history().size();

        // As the worker starts to wait for a command: it lists nothing more until the click wakes it.
        QVERIFY(exchangeAndClickAt(&SM_A::sig_A4_entered));

        endsAtTheOtherProduct(mark, other_flash);
        QCOMPARE(states_since(mark).front(), QStringLiteral("B3"));
        QVERIFY(logged("Dropped the command download for the unit \"" + u.serial + "\""));
    }

    // The unit offered is pulled, and in the gap another product with the same serial is plugged in; the worker reads
    // it before the window has heard of the gap, and the click lands then.
    void sameSerialPluggedInTheGapOfAReplug()
    {
        VirtualBus::Unit u = unit("a");
        u.faults = QStringList{"address=5"};
        QVERIFY(bus.plug(u));
        QVERIFY(bus.plug(sameSerialOtherProduct(u, 6)));
        const QByteArray other_flash = bus.flash("b");
        QVERIFY(reach(sm_B->B2));
        const size_t mark = history().size();

        std::atomic<bool> gap_seen{false};
        std::atomic<bool> other_read{false};
        QMetaObject::Connection gap = connect(
            sm_A, &SM_A::sig_A0_entered, sm_A, [&gap_seen] { gap_seen = true; }, Qt::DirectConnection);
        QMetaObject::Connection read = connect(
            sm_A, &SM_A::sig_DevConn, sm_A,
            [&gap_seen, &other_read] {
                if (gap_seen)
                    other_read = true;
            },
            Qt::DirectConnection);
        bus.unplug("a");
        // without the event loop, so that the window hears nothing of the gap or of the other unit before the click
        QElapsedTimer clock;
        clock.start();
        while (!gap_seen && clock.elapsed() < unit_timeout_ms)
            QThread::msleep(5);
        bus.clearFault("b", "absent-until");
        while (!other_read && clock.elapsed() < 2 * unit_timeout_ms)
            QThread::msleep(5);
        disconnect(gap);
        disconnect(read);
        QVERIFY(other_read);
        QVERIFY(in_state(sm_B->B2));
        click_install();

        endsAtTheOtherProduct(mark, other_flash);
        QCOMPARE(states_since(mark).front(), QStringLiteral("B3"));
        QVERIFY(logged("Dropped the command download for the unit \"" + u.serial + "\""));
    }

    void unitExchangedBeforeTheVerificationStarts()
    {
        // The window is busy while the unit is read and exchanged, so the flow only enters B4 once the other unit
        // has been read.
        VirtualBus::Unit u = unit("a");
        u.embedded_firmware = true;
        QVERIFY(bus.plug(otherProduct("b")));
        const QByteArray other_flash = bus.flash("b");
        // until the other unit has been read
        const auto reads = std::make_shared<std::atomic<int>>(0);
        QMetaObject::Connection busy = busyWindowUntil([reads] { return *reads >= 2; });
        QMetaObject::Connection count = connect(
            sm_A, &SM_A::sig_DevConn, sm_A, [reads] { ++*reads; }, Qt::DirectConnection);
        std::atomic<bool> done{false};
        QMetaObject::Connection exchange = connect(
            sm_A, &SM_A::sig_DevConn, sm_A,
            [this, &done] {
                if (done.exchange(true))
                    return;
                bus.unplug("a");
                bus.clearFault("b", "absent-until");
            },
            Qt::DirectConnection);
        const size_t mark = history().size();
        QVERIFY(bus.plug(u));
        QTRY_VERIFY_WITH_TIMEOUT(done, unit_timeout_ms);
        disconnect(exchange);
        // B4 lasts only until the worker drops the command
        QTRY_VERIFY_WITH_TIMEOUT(states_since(mark).contains("B4"), unit_timeout_ms);
        disconnect(busy);
        disconnect(count);

        endsAtTheOtherProduct(mark, other_flash);
        QCOMPARE(states_since(mark), (QStringList{"B4", "B1", "B8"}));
        QVERIFY(logged("Dropped the command upload_and_verify"));
    }

    void unpluggedBeforeTheVerificationStartsIsJudgedAfresh()
    {
        // As above, but the unit is pulled: the verification is dropped, and the next unit is judged on its own.
        VirtualBus::Unit u = unit("a");
        u.embedded_firmware = true;
        const auto pulled = std::make_shared<std::atomic<bool>>(false);
        const auto lost = std::make_shared<std::atomic<bool>>(false);
        QMetaObject::Connection busy = busyWindowUntil([lost] { return lost->load(); });
        QMetaObject::Connection pull = connect(
            sm_A, &SM_A::sig_DevConn, sm_A,
            [this, pulled] {
                bus.unplug("a");
                *pulled = true;
            },
            Qt::DirectConnection);
        // the worker has forgotten the unit once it starts over without it
        QMetaObject::Connection forget = connect(
            sm_A, &SM_A::sig_A1_entered, sm_A,
            [pulled, lost] {
                if (*pulled)
                    *lost = true;
            },
            Qt::DirectConnection);
        const size_t mark = history().size();
        QVERIFY(bus.plug(u));
        // B4 lasts only until the worker drops the command
        QTRY_VERIFY_WITH_TIMEOUT(states_since(mark).contains("B4"), unit_timeout_ms);
        disconnect(busy);
        disconnect(pull);
        disconnect(forget);

        QVERIFY(reach(sm_B->B1));
        QCOMPARE(sm_A->get_command(), SM_A::none);
        QVERIFY(!mainWindow->installButton->isEnabled());

        u.name = "b";
        u.serial = serials.next();
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B6));
        QCOMPARE(states_since(mark), (QStringList{"B4", "B1", "B4", "B6"}));
        QVERIFY(bus.flash("b").startsWith(VirtualBus::embeddedFirmware()));
    }
};

int main(int argc, char** argv)
{
    return e2e::run<tst_UpgradeE2E>(argc, argv);
}
#include "tst_upgrade_e2e.moc"
