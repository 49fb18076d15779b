// The program as a user starts it: its options, its working directory and its exits.
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// One run of the built tool, headless, with its own temporary directory and an empty virtual USB bus.
class ToolRun
{
public:
    explicit ToolRun(const QStringList& arguments)
    {
        QVERIFY(QDir().mkpath(tmp.filePath("tmp")));
        QVERIFY(QDir().mkpath(tmp.filePath("units")));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("TMPDIR", tmp.filePath("tmp"));
        environment.insert("VUNIT_STATE_DIR", tmp.filePath("units"));
        environment.insert("LD_LIBRARY_PATH", QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath());
        environment.insert("QT_LOGGING_RULES", "default.debug=true");
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(QUORVEL_APP_EXE), arguments);
    }

    ~ToolRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Reads standard error until it holds text or the time is up.
    bool waitForError(const QString& text, int timeout_ms = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!error.contains(text)) {
            if (clock.elapsed() > timeout_ms || process.state() == QProcess::NotRunning)
                break;
            process.waitForReadyRead(100);
            error += QString::fromLocal8Bit(process.readAllStandardError());
        }
        error += QString::fromLocal8Bit(process.readAllStandardError());
        return error.contains(text);
    }

    bool finish(int timeout_ms = 15000)
    {
        const bool finished = process.waitForFinished(timeout_ms);
        error += QString::fromLocal8Bit(process.readAllStandardError());
        output += QString::fromLocal8Bit(process.readAllStandardOutput());
        return finished;
    }

    QStringList workingDirectories() const
    {
        return QDir(tmp.filePath("tmp")).entryList({"upgrade_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
    QString tmpPath() const { return tmp.filePath("tmp"); }

    QTemporaryDir tmp;
    QProcess process;
    QString error;
    QString output;
};

} // namespace

class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("modeLine");
        QTest::addColumn<QString>("optionLine");
        const QString real = "Will use real device (i.e. no option 'use_simulator'.)";
        const QString simulated = "Will use simulator (i.e. option 'use_simulator).";
        const QString line = "Initial value of 'simulator::use'= false , isSet('-s')= %1 , isSet('-S')= %2";
        QTest::newRow("none") << QStringList() << real << line.arg("false", "false");
        QTest::newRow("-s") << QStringList{"-s"} << simulated << line.arg("true", "false");
        QTest::newRow("--use-simulator") << QStringList{"--use-simulator"} << simulated << line.arg("true", "false");
        QTest::newRow("-s -S") << QStringList{"-s", "-S"} << real << line.arg("true", "true");
        QTest::newRow("-S -s") << QStringList{"-S", "-s"} << real << line.arg("true", "true");
        QTest::newRow("--no-use-simulator") << QStringList{"--no-use-simulator"} << real << line.arg("false", "true");
    }
    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, modeLine);
        QFETCH(QString, optionLine);
        ToolRun run(arguments);
        QVERIFY2(run.waitForError(modeLine), qPrintable(run.error));
        QVERIFY2(run.error.contains(optionLine), qPrintable(run.error));
        QVERIFY(run.error.indexOf(optionLine) < run.error.indexOf(modeLine));
        QVERIFY(run.waitForError("Compiled for platform (OS): Linux with 'DEBUG' not defined"));
    }

    void logWindowOptionFormatsStandardError()
    {
        ToolRun run({"-l"});
        // the handler is in place before the first message of start-up
        QVERIFY2(run.waitForError("Info: Will use real device (i.e. no option 'use_simulator'.)"), qPrintable(run.error));
        QVERIFY(!run.error.contains(QRegularExpression("^Will use real device", QRegularExpression::MultilineOption)));
    }

    void unknownOptionEndsBeforeAnyWindow()
    {
        ToolRun run({"--frobnicate"});
        QVERIFY(run.finish());
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QVERIFY(run.process.exitCode() != 0);
        QVERIFY2(run.error.contains("frobnicate"), qPrintable(run.error));
        QVERIFY(!run.error.contains("Will use"));
    }

    void workingDirectoryLivesAsLongAsTheProgram()
    {
        ToolRun run({});
        QVERIFY2(run.waitForError("Result of execution test: status was ok and output: as expected"),
                 qPrintable(run.error));
        const QStringList directories = run.workingDirectories();
        QCOMPARE(directories.size(), 1);
        QDir working(run.tmpPath() + "/" + directories.first());
        QCOMPARE(working.entryList({"dfu-util", "libusb-1.0.so.0", "firmware.bin", "firmware.dfu"}, QDir::Files).size(),
                 4);
        QVERIFY(QFileInfo(working.filePath("dfu-util")).isExecutable());
        QVERIFY(run.waitForError("Desired (embedded) FW info:"));

        ::kill(static_cast<pid_t>(run.process.processId()), SIGTERM);
        QVERIFY(run.finish(20000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 128 + SIGTERM);
        QVERIFY2(run.error.contains("app.exec() returns:  143"), qPrintable(run.error));
        QVERIFY(run.workingDirectories().isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
