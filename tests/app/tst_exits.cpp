// How the running program ends: on signals, on a closed window, and on Escape or Q whatever the worker is doing.
#include "tool_run.h"

#include <QtTest>

#include <csignal>

namespace {

const QString driver = QStringLiteral(QUORVEL_DRIVER_EXE);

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

void verifyCleanEnd(ToolRun& run, int exit_code)
{
    QVERIFY2(run.finish(20000), qPrintable(run.error));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), exit_code);
    QVERIFY2(run.error.contains(QStringLiteral("app.exec() returns:  %1").arg(exit_code)), qPrintable(run.error));
    QVERIFY(run.error.contains("SM_A: Waiting in dtor"));
    QCOMPARE(run.dfuUtilProcesses(), 0);
    QVERIFY(run.workingDirectories().isEmpty());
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
        run.signal(SIGTERM);
        verifyCleanEnd(run, 128 + SIGTERM);
    }

    void sigintDuringADownloadCancelsDfuUtil()
    {
        ToolRun run;
        run.environment.insert("VUNIT_TIMING", "realistic");
        run.environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
        QVERIFY(run.bus.plug(upgradable()));
        run.start({}, driver);
        QVERIFY2(run.waitForError("\"SM_A: /sig_FwDownloading\"", 30000), qPrintable(run.error));
        QTest::qWait(500);
        QCOMPARE(run.dfuUtilProcesses(), 1);
        run.signal(SIGINT);
        verifyCleanEnd(run, 128 + SIGINT);
        QVERIFY(run.error.contains("Cancelled"));
        // the flash was being written when the run was cut short
        QVERIFY(!run.bus.flash("unit").startsWith(VirtualBus::embeddedFirmware()));
    }

    void closingTheWindowEndsTheProgram()
    {
        ToolRun run;
        run.environment.insert("QUORVEL_DRIVER_CLOSE_ON", "B6");
        QVERIFY(run.bus.plug(upToDate()));
        run.start({}, driver);
        verifyCleanEnd(run, 0);
        QVERIFY(run.error.contains("driver: closing the window"));
    }

    void stopKeysEndTheWorkerInTime_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<bool>("embedded");
        QTest::addColumn<QString>("timing");
        const QStringList slow{"fault-slow=150"};
        const QStringList unreadable{"fault-vanish-upload=0", "leave-ms=0"};
        QTest::newRow("Escape during a listing") << "scanning" << "Escape" << slow << false << "fast";
        QTest::newRow("Q during a listing") << "scanning" << "Q" << slow << false << "fast";
        QTest::newRow("Escape during a download") << "download" << "Escape" << QStringList() << false << "realistic";
        QTest::newRow("Q during a download") << "download" << "Q" << QStringList() << false << "realistic";
        QTest::newRow("Escape while a faulty unit stays") << "A7" << "Escape" << unreadable << false << "fast";
    }
    void stopKeysEndTheWorkerInTime()
    {
        QFETCH(QString, moment);
        QFETCH(QString, key);
        QFETCH(QStringList, faults);
        QFETCH(bool, embedded);
        QFETCH(QString, timing);
        ToolRun run;
        run.environment.insert("VUNIT_TIMING", timing);
        run.environment.insert("QUORVEL_DRIVER_ESCAPE_ON", moment);
        run.environment.insert("QUORVEL_DRIVER_KEY", key);
        run.environment.insert("QUORVEL_DRIVER_CLOSE_AFTER_MS", "1500");
        if (moment == "download")
            run.environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
        VirtualBus::Unit u = upgradable();
        u.embedded_firmware = embedded;
        u.faults = faults;
        QVERIFY(run.bus.plug(u));
        run.start({}, driver);
        QVERIFY2(run.waitForError("Trying to stop sm_A", 30000), qPrintable(run.error));
        QVERIFY(run.waitForError("driver: window still open, worker ended", 5000));
        QVERIFY(run.error.contains("Msg-handler reset"));
        QVERIFY2(!run.error.contains("Oops, SM_A not dead yet"), qPrintable(run.error));
        verifyCleanEnd(run, 0);
    }

    void accessDeniedIsExplainedInTheLog()
    {
        ToolRun run;
        VirtualBus::Unit u = upgradable();
        u.faults = QStringList{"fault-access-denied"};
        QVERIFY(run.bus.plug(u));
        run.start({});
        QVERIFY2(run.waitForError("cannot be opened"), qPrintable(run.error));
        QVERIFY(run.error.contains("LIBUSB_ERROR_ACCESS"));
        QVERIFY(run.error.contains("udev rule"));
        QVERIFY(!run.error.contains("\"SM_A: /sig_DevConn\""));
        run.signal(SIGTERM);
        verifyCleanEnd(run, 128 + SIGTERM);
    }
};

QTEST_GUILESS_MAIN(tst_Exits)
#include "tst_exits.moc"
