// A stop by hand while the write runs, in simulator mode: the program (its own main, with the driver's hand on the
// window) says that it finishes the write, lets the write end, and only then ends, with the unit upgraded. The write
// is held after its first blocks until the test lets it go on (the virtual unit's hold-download), so the stop always
// comes while the write runs, however fast the machine.
#include "file_io.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString driver = QStringLiteral(QUORVEL_DRIVER_EXE);

QString simulator_program()
{
#ifdef Q_OS_WIN
    return QStringLiteral(QUORVEL_SIMULATOR_DIR "/dfu-util_simulator.exe");
#else
    return QStringLiteral(QUORVEL_SIMULATOR_DIR "/dfu-util_simulator.sh");
#endif
}

// The program's standard error as it comes, read until it holds the text, the program has ended, or a minute has
// passed without the text, which only a broken program takes
bool wait_for(QProcess& process, QByteArray& seen, const QByteArray& text)
{
    const QDeadlineTimer limit(60000);
    while (!seen.contains(text) && process.state() != QProcess::NotRunning && !limit.hasExpired()) {
        process.waitForReadyRead(1000);
        seen += process.readAllStandardError();
    }
    seen += process.readAllStandardError();
    return seen.contains(text);
}

} // namespace

class tst_StopDuringWrite : public QObject
{
    Q_OBJECT

private slots:
    void stopByHandLetsTheWriteFinish_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("Escape") << "Escape";
        QTest::newRow("window closed") << "close";
    }
    void stopByHandLetsTheWriteFinish()
    {
        QFETCH(QString, key);
        QTemporaryDir dir;
        const QString state = dir.path() + "/units";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VUNIT_STATE_DIR", QDir::toNativeSeparators(state));

        QProcess loading;
        loading.setProcessEnvironment(environment);
        loading.start(simulator_program(), {"--dfu-util-command", "setup_prepared_config", "upgradable"});
        QVERIFY(loading.waitForFinished(30000));
        QCOMPARE(loading.exitCode(), 0);
        const QString unit = state + "/unit-1";
        QVERIFY(file_io::write_file(unit + "/hold-download", "8\n"));

        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QUORVEL_DRIVER_WAITS", "short");
        environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
        environment.insert("QUORVEL_DRIVER_ESCAPE_ON", "download");
        environment.insert("QUORVEL_DRIVER_KEY", key);
        environment.insert("QUORVEL_DRIVER_PROBE_AFTER_MS", "100");
        // after Escape the window stays, saying the tool stopped, until it is closed
        if (key != "close")
            environment.insert("QUORVEL_DRIVER_CLOSE_AFTER_MS", "200");
        // every unit answers at once, as with the simulator's --fast-progress
        environment.insert("VUNIT_TIMING", "fast");
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.setProcessChannelMode(QProcess::SeparateChannels);
        tool.start(driver, {"-s"});
        QVERIFY(tool.waitForStarted(30000));
        QByteArray seen;
        QVERIFY2(wait_for(tool, seen, "\"SM_A: /sig_FwDownloading\""), seen.constData());
        QVERIFY2(wait_for(tool, seen, "driver: probe:"), seen.constData());
        // the write goes on, and the window says so
        QVERIFY2(
            wait_for(tool, seen, "status \"Finishing the firmware write. Do not unplug the unit.\", worker running"),
            seen.constData());
        QVERIFY(
            !file_io::read_file(unit + "/flash.bin").startsWith(file_io::read_file(QUORVEL_EMBED_DIR "/firmware.bin")));

        QVERIFY(QFile::remove(unit + "/hold-download"));
        QVERIFY2(wait_for(tool, seen, "app.exec() returns:"), seen.constData());
        QVERIFY(tool.state() == QProcess::NotRunning || tool.waitForFinished(60000));
        seen += tool.readAllStandardError();
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 0);
        // the program ended only after the write, which left the image in the unit
        const int written = seen.indexOf("\"SM_A: /sig_FwDownloaded\"");
        QVERIFY2(written > seen.indexOf("driver: probe:"), seen.constData());
        QVERIFY(seen.indexOf("app.exec() returns:") > written);
        QVERIFY(
            file_io::read_file(unit + "/flash.bin").startsWith(file_io::read_file(QUORVEL_EMBED_DIR "/firmware.bin")));
    }
};

QTEST_GUILESS_MAIN(tst_StopDuringWrite)
#include "tst_stop_during_write.moc"
