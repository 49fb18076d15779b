// The tool killed (SIGKILL) in the middle of a write over the real USB stack, in the guest of scripts/usb-guest.sh:
// its dfu-util outlives it and finishes the write, and the next start verifies the unit without writing it again.
#include "real_bus.h"
#include "tool_run.h"

#include <QtTest>

#include <csignal>

namespace {

// A write over the guest's emulated processor takes far longer than on hardware: the limit is sized for a loaded
// 2-core machine without KVM
constexpr int write_timeout_ms = 180000;
constexpr int held_blocks = 8;

// The flow's states and the status texts of a run's log: what a failure shows
QString flow(const QString& log)
{
    QStringList lines;
    for (const QString& line : log.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("entered B")) || line.startsWith(QLatin1String("Status:")) ||
            line.contains(QLatin1String("driver:")))
            lines << line;
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class tst_UsbKill : public QObject
{
    Q_OBJECT

private slots:
    void nextStartWritesAndVerifies()
    {
        ToolRun run;
        // the system's libusb over the kernel's device nodes, not the stand-in
        run.environment.remove("QUORVEL_CHILD_LD_LIBRARY_PATH");
        run.environment.remove("QUORVEL_CHILD_LD_PRELOAD");
        RealBus real(run.bus);
        VirtualBus::Unit u;
        u.name = "a";
        u.serial = "3276365C3436";
        u.faults = QStringList{"hold-download=" + QString::number(held_blocks)};
        QVERIFY(real.plug(u));
        const QByteArray firmware = VirtualBus::embeddedFirmware();
        QVERIFY(firmware.size() > held_blocks * 2048);

        run.environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
        run.start({}, QStringLiteral(QUORVEL_DRIVER_EXE));
        // the write is held once its first blocks are in the unit
        const QByteArray head = firmware.left(held_blocks * 2048);
        QTRY_VERIFY_WITH_TIMEOUT(real.bus.flash("a").startsWith(head), write_timeout_ms);
        QVERIFY(!real.bus.flash("a").startsWith(firmware));
        run.signal(SIGKILL);
        QVERIFY(run.finish());
        QCOMPARE(run.process.exitStatus(), QProcess::CrashExit);
        // the gate opens: the dfu-util that outlived the tool finishes the write
        real.bus.clearFault("a", "hold-download");
        QTRY_COMPARE_WITH_TIMEOUT(run.dfuUtilProcesses(), 0, write_timeout_ms);
        QVERIFY(real.bus.flash("a").startsWith(firmware));

        // the next start finds the unit back from its restart, reads it back and finds it right (B6), writing nothing
        run.environment.remove("QUORVEL_DRIVER_CLICK_ON");
        run.environment.insert("QUORVEL_DRIVER_CLOSE_ON", "B6");
        run.error.clear();
        run.start({}, QStringLiteral(QUORVEL_DRIVER_EXE));
        QVERIFY2(run.waitForError("driver: closing the window", write_timeout_ms), qPrintable(flow(run.error)));
        QVERIFY(run.finish());
        QCOMPARE(run.process.exitCode(), 0);
        QVERIFY2(!run.error.contains("entered B7"), qPrintable(flow(run.error)));
        QVERIFY2(!run.error.contains("sig_FwDownloading"), qPrintable(flow(run.error)));
        QVERIFY(real.bus.flash("a").startsWith(firmware));
    }
};

QTEST_GUILESS_MAIN(tst_UsbKill)
#include "tst_usb_kill.moc"
