// The program as a user starts it: its options, its working directory and its exits.
#include "tool_run.h"

#include <QtTest>

#include <csignal>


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

    void startUpGoesOnWithoutAWorkingDirectory()
    {
        // a regular file as the temporary directory: no directory can be made below it, whoever runs the test
        ToolRun run;
        const QString not_a_directory = run.tmpPath() + "/not-a-directory";
        QFile file(not_a_directory);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        run.environment.insert("TMPDIR", not_a_directory);
        run.start({});
        QVERIFY2(run.waitForError("Starting sm_A"), qPrintable(run.error));
        QVERIFY(run.error.contains("Failed to create temporary directory:"));
        QVERIFY(run.error.contains("Failed to mark file (doesn't exist) as executable:"));
        // no dfu-util from the search path stands in for the extracted one
        QVERIFY2(run.error.contains("Could not start \"" + not_a_directory + "/upgrade_XXXXXX/dfu-util\""),
                 qPrintable(run.error));
        QVERIFY(run.error.contains("Result of execution test: status was bad and output:"));
        run.signal(SIGTERM);
        QVERIFY(run.finish(20000));
        QCOMPARE(run.process.exitCode(), 128 + SIGTERM);
    }

    void workingDirectoryLivesAsLongAsTheProgram()
    {
        ToolRun run(QStringList{});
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
