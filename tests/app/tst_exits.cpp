// How the running program ends: on signals, on a closed window, and on Escape or Q whatever the worker is doing.
#include "log_capture.h"
#include "process_table.h"
#include "tool_run.h"

#include <QtTest>

#include <csignal>

namespace {

const QString driver = QStringLiteral(QUORVEL_DRIVER_EXE);
const QString finishing = QStringLiteral("Status: \"Finishing the firmware write. Do not unplug the unit.\"");
const QString stopped = QStringLiteral("Status: \"Stopped. Close the window and start the tool again.\"");

VirtualBus::Unit upToDate()
{
    VirtualBus::Unit u;
    u.name = "unit";
    u.serial = "3276365C3436";
    u.embedded_firmware = true;
    return u;
}

VirtualBus::Unit upgradable()
{
    VirtualBus::Unit u = upToDate();
    u.embedded_firmware = false;
    return u;
}

// A unit whose write is held after its first blocks until the test lets it go on (vunit/README.md, hold-download):
// a stop always comes while the write runs, however fast the machine.
VirtualBus::Unit heldWhileWriting()
{
    VirtualBus::Unit u = upgradable();
    u.faults = QStringList{"hold-download=8"};
    return u;
}

void letTheWriteGoOn(ToolRun& run)
{
    run.bus.clearFault("unit", "hold-download");
}

void verifyCleanEnd(ToolRun& run, int exit_code)
{
    QVERIFY2(run.finish(20000), qPrintable(run.error));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), exit_code);
    QVERIFY2(run.error.contains(QStringLiteral("app.exec() returns:  %1").arg(exit_code)), qPrintable(run.error));
    QVERIFY(run.error.contains("SM_A: Waiting in dtor"));
    QCOMPARE(run.dfuUtilProcesses(), 0);
    QCOMPARE(run.processesOfThisRun(), QList<qint64>());
    QVERIFY(run.workingDirectories().isEmpty());
}

// Processes whose environment holds the entry, whoever started them.
int processesWith(const QByteArray& entry)
{
    int count = 0;
    for (const process_table::Process& process : process_table::all())
        if (process.environment().contains(entry))
            ++count;
    return count;
}

} // namespace

class tst_Exits : public QObject
{
    Q_OBJECT

private slots:
    void sigtermAfterTheVerification()
    {
        ToolRun run;
        QVERIFY(run.bus.plug(upToDate()));
        run.start({});
        QVERIFY2(run.waitForError("\"SM_B: /sig_FwMatches\""), qPrintable(run.error));
        QVERIFY(run.output.contains("device_has_valid_type(36): valid 1, device_type: 36"));
        // what the status line said, markup stripped
        QVERIFY2(run.error.contains("Status: \"The USB cable must have a 'Type-C' plug and a 'Type A' plug.\""),
                 qPrintable(run.error));
        // shown by the handler of the signal whose trace the wait above saw
        QVERIFY2(run.waitForError("Status: \"Connected to an M4 with firmware version 1.4.2\""), qPrintable(run.error));
        run.signal(SIGTERM);
        verifyCleanEnd(run, 128 + SIGTERM);
        // the installed program keeps its own waits
        QVERIFY2(run.error.contains("Waiting 2 s before deleting objects"), qPrintable(run.error));
    }

    void aStartedWriteFinishes_data()
    {
        QTest::addColumn<QString>("stop");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("Escape") << "Escape" << 0;
        QTest::newRow("Q") << "Q" << 0;
        QTest::newRow("window closed") << "close" << 0;
        QTest::newRow("SIGINT") << "SIGINT" << 128 + SIGINT;
        QTest::newRow("SIGTERM") << "SIGTERM" << 128 + SIGTERM;
        QTest::newRow("SIGHUP") << "SIGHUP" << 128 + SIGHUP;
    }
    void aStartedWriteFinishes()
    {
        QFETCH(QString, stop);
        QFETCH(int, exitCode);
        const bool by_hand = !stop.startsWith("SIG");
        ToolRun run;
        run.environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
        if (by_hand) {
            run.environment.insert("QUORVEL_DRIVER_ESCAPE_ON", "download");
            run.environment.insert("QUORVEL_DRIVER_KEY", stop);
            // inside the write, which is held until the test has seen both
            run.environment.insert("QUORVEL_DRIVER_PROBE_AFTER_MS", "100");
            if (stop != "close")
                run.environment.insert("QUORVEL_DRIVER_CLOSE_AFTER_MS", "200");
        }
        QVERIFY(run.bus.plug(heldWhileWriting()));
        run.start({}, driver);
        QVERIFY2(run.waitForError("\"SM_A: /sig_FwDownloading\"", 30000), qPrintable(run.error));
        if (!by_hand) {
            QTRY_COMPARE_WITH_TIMEOUT(run.dfuUtilProcesses(), 1, 5000);
            run.signal(stop == "SIGINT" ? SIGINT : stop == "SIGTERM" ? SIGTERM : SIGHUP);
        }
        QVERIFY2(run.waitForError(finishing), qPrintable(run.error));
        if (by_hand) {
            QVERIFY2(run.waitForError("driver: probe:"), qPrintable(run.error));
            QVERIFY2(run.error.contains("driver: probe: window open, install disabled, bar shown running "
                                        "\"Upgrading firmware\", status \"Finishing the firmware write. Do not "
                                        "unplug the unit.\", worker running"),
                     qPrintable(run.error));
            if (stop != "close")
                QVERIFY2(run.waitForError("driver: window still open"), qPrintable(run.error));
        }
        letTheWriteGoOn(run);
        verifyCleanEnd(run, exitCode);
        QVERIFY2(!run.error.contains("Cancelled"), qPrintable(run.error));
        QVERIFY(!run.error.contains("Oops, SM_A not dead yet"));
        QVERIFY(run.bus.flash("unit").startsWith(VirtualBus::embeddedFirmware()));
        // the program, and with it the window, ends only after the write
        const int written = run.error.indexOf("\"SM_A: /sig_FwDownloaded\"");
        QVERIFY(written > run.error.indexOf(finishing));
        QVERIFY(run.error.indexOf("app.exec() returns:") > written);
        if (stop == "Escape" || stop == "Q") {
            QVERIFY(run.error.contains("driver: window still open, worker running"));
            QVERIFY2(run.error.indexOf(stopped) > written, qPrintable(run.error));
        }
    }

    void aSecondSignalEndsAtOnce_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::newRow("SIGINT twice") << SIGINT << SIGINT;
        QTest::newRow("SIGTERM after SIGINT") << SIGINT << SIGTERM;
        QTest::newRow("SIGINT after SIGHUP") << SIGHUP << SIGINT;
    }
    void aSecondSignalEndsAtOnce()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        ToolRun run;
        run.environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
        run.environment.insert("QT_MESSAGE_PATTERN", "%{type}: %{message}");
        run.environment.insert("QUORVEL_DRIVER_TELL_END", "1");
        // the program's own waits: nothing of them may stand between the second signal and the end
        run.environment.remove("QUORVEL_DRIVER_WAITS");
        QVERIFY(run.bus.plug(heldWhileWriting()));
        run.start({}, driver);
        QVERIFY2(run.waitForError("\"SM_A: /sig_FwDownloading\"", 30000), qPrintable(run.error));
        QTRY_COMPARE_WITH_TIMEOUT(run.dfuUtilProcesses(), 1, 5000);
        run.signal(first);
        QVERIFY2(run.waitForError(finishing), qPrintable(run.error));
        run.signal(second);
        verifyCleanEnd(run, 128 + second);
        QVERIFY2(run.error.contains(QStringLiteral("warning: Signal %1 again: ending at once, cutting the firmware "
                                                   "write short")
                                        .arg(second)),
                 qPrintable(run.error));
        QVERIFY(run.error.contains("Cancelled"));
        QVERIFY(!run.bus.flash("unit").startsWith(VirtualBus::embeddedFirmware()));
        // the window went at once, before the write was cut short: nothing stayed on the screen, frozen, while the
        // tool ended
        QVERIFY2(run.error.contains("driver: worker ended, main window hidden"), qPrintable(run.error));
        // and shutdown's pause is not taken
        QVERIFY2(!run.error.contains("before deleting objects"), qPrintable(run.error));
    }

    // The tool's own death (killed, crashed, ended by the system for want of memory) does not cut a write short:
    // dfu-util writes the whole image on into a pipe that nobody reads, and the next start finds the unit up to date.
    void aWriteOutlivesTheTool_data()
    {
        QTest::addColumn<bool>("wholeGroup");
        QTest::newRow("the tool killed") << false;
        QTest::newRow("the tool's process group killed") << true;
    }
    void aWriteOutlivesTheTool()
    {
        QFETCH(bool, wholeGroup);
        ToolRun run;
        run.environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
        QVERIFY(run.bus.plug(heldWhileWriting()));
        // in a session of its own, so that its process group is its own
        run.start({driver}, QStringLiteral("setsid"));
        QVERIFY2(run.waitForError("\"SM_A: /sig_FwDownloading\"", 30000), qPrintable(run.error));
        QTRY_COMPARE_WITH_TIMEOUT(run.dfuUtilProcesses(), 1, 5000);
        const auto tool = static_cast<pid_t>(run.process.processId());
        QCOMPARE(::kill(wholeGroup ? -tool : tool, SIGKILL), 0);
        QVERIFY(run.finish());
        QCOMPARE(run.process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(run.workingDirectories().size(), 1);

        // the write prints its progress as it goes on
        letTheWriteGoOn(run);
        QTRY_COMPARE_WITH_TIMEOUT(run.dfuUtilProcesses(), 0, 30000);
        QVERIFY(run.bus.flash("unit").startsWith(VirtualBus::embeddedFirmware()));

        // Back from its restart the unit holds the image: it is verified. The directory the killed tool left goes.
        run.error.clear();
        run.start({}, driver);
        QVERIFY2(run.waitForError("\"SM_B: /sig_FwMatches\"", 30000), qPrintable(run.error));
        QVERIFY2(run.error.contains("which a tool that ended without removing it left behind"), qPrintable(run.error));
        QVERIFY(!run.error.contains("sig_FwDownloading"));
        run.signal(SIGTERM);
        verifyCleanEnd(run, 128 + SIGTERM);
    }

    void closingTheWindowEndsTheProgram_data()
    {
        QTest::addColumn<bool>("logWindow");
        QTest::newRow("main window alone") << false;
        QTest::newRow("log window open") << true;
    }
    void closingTheWindowEndsTheProgram()
    {
        QFETCH(bool, logWindow);
        ToolRun run;
        run.environment.insert("QUORVEL_DRIVER_CLOSE_ON", "B6");
        if (logWindow)
            run.environment.insert("QUORVEL_DRIVER_SHOW_LOG", "1");
        QVERIFY(run.bus.plug(upToDate()));
        run.start({}, driver);
        verifyCleanEnd(run, 0);
        QVERIFY(run.error.contains("driver: closing the window"));
        QCOMPARE(run.error.contains("driver: log window open"), logWindow);
    }

    void nothingStartsAWriteAfterAStop_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("Escape") << "Escape";
        QTest::newRow("Q") << "Q";
    }
    void nothingStartsAWriteAfterAStop()
    {
        QFETCH(QString, key);
        ToolRun run;
        run.environment.insert("QUORVEL_DRIVER_ESCAPE_ON", "B2");
        run.environment.insert("QUORVEL_DRIVER_KEY", key);
        run.environment.insert("QUORVEL_DRIVER_PROBE_AFTER_MS", "100");
        run.environment.insert("QUORVEL_DRIVER_CLOSE_AFTER_MS", "300");
        QVERIFY(run.bus.plug(upgradable()));
        const QByteArray before = run.bus.flash("unit");
        run.start({}, driver);
        QVERIFY2(run.waitForError("driver: probe:"), qPrintable(run.error));
        verifyCleanEnd(run, 0);
        // the install button was enabled in B2; A and a click after the stop change nothing
        QVERIFY(run.error.contains("MainWindow downloadMode: setEnabled true"));
        QVERIFY2(run.error.contains("driver: probe: window open, install disabled, bar hidden still "),
                 qPrintable(run.error));
        QVERIFY(run.error.contains("status \"Stopped. Close the window and start the tool again.\", worker ended"));
        const QString after_stop = run.error.mid(run.error.indexOf("Trying to stop sm_A"));
        QVERIFY(after_stop.contains(stopped));
        QVERIFY(!after_stop.contains("setEnabled true"));
        QVERIFY(!after_stop.contains("Install clicked"));
        QCOMPARE(run.error.split('\n').filter("\"-D\""), QStringList());
        QCOMPARE(run.bus.flash("unit"), before);
    }

    void aToolLeftRunningEndsWithItsHelpers()
    {
        QByteArray mark;
        QString tmp;
        LogCapture log;
        {
            ToolRun run;
            run.environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
            QVERIFY(run.bus.plug(heldWhileWriting()));
            // the write goes on once the tool has been asked to end and has said that it finishes it first
            run.when_asked_to_end = [&run] {
                run.waitForError(finishing);
                letTheWriteGoOn(run);
            };
            run.start({}, driver);
            QVERIFY2(run.waitForError("\"SM_A: /sig_FwDownloading\"", 30000), qPrintable(run.error));
            QTRY_COMPARE_WITH_TIMEOUT(run.dfuUtilProcesses(), 1, 5000);
            mark = "VUNIT_STATE_DIR=" + run.bus.path().toLocal8Bit();
            QCOMPARE(run.processesOfThisRun().size(), 2);
        }
        // ended by SIGTERM, not killed, and nothing of the run is left
        QCOMPARE(log.containing("ToolRun:"), QStringList());
        QCOMPARE(processesWith(mark), 0);
    }

    // With -l every message goes through the log window, also those the worker logs while the program ends.
    void workersLastWordsReachTheLog()
    {
        ToolRun run;
        VirtualBus::Unit u = upgradable();
        // the identification's first upload waits at the unit's gate
        u.faults = QStringList{"hold-upload=0"};
        QVERIFY(run.bus.plug(u));
        run.start({"-l"}, driver);
        QVERIFY2(run.waitForError("0x1FFF7800:512", 30000), qPrintable(run.error));
        run.signal(SIGTERM);
        verifyCleanEnd(run, 128 + SIGTERM);
        // the worker cut its upload short after the event loop had ended
        QVERIFY2(run.error.contains(QRegularExpression("\\nInfo: Cancelled \"[^\n]*0x1FFF7800:512")),
                 qPrintable(run.error));
        QVERIFY(run.error.indexOf("Info: Cancelled") > run.error.indexOf("Info: app.exec() returns:"));
    }

    void accessDeniedIsExplainedInTheLog()
    {
        ToolRun run;
        VirtualBus::Unit u = upgradable();
        u.faults = QStringList{"fault-access-denied"};
        QVERIFY(run.bus.plug(u));
        run.start({}, driver);
        QVERIFY2(run.waitForError("cannot be opened"), qPrintable(run.error));
        QVERIFY(run.error.contains("A DFU device is attached but cannot be opened: 0483:df11"));
        QVERIFY(run.error.contains("udev rule"));
        QVERIFY(!run.error.contains("\"SM_A: /sig_DevConn\""));
        run.signal(SIGTERM);
        verifyCleanEnd(run, 128 + SIGTERM);
    }
};

QTEST_GUILESS_MAIN(tst_Exits)
#include "tst_exits.moc"
