// The program as a user starts it: its options, its working directory and its exits. Where a test is not about the
// installed executable itself, the driver runs the same start-up with short waits.
#include "tool_run.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString driver = QStringLiteral(QUORVEL_DRIVER_EXE);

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
        // `%1` and `%2` record which switches were given, not which one wins; the mode line shows
        // the outcome.
        const QString line = "Initial value of 'simulator::use'= false , isSet('-s')= %1 , isSet('-S')= %2";
        QTest::newRow("none") << QStringList() << real << line.arg("false", "false");
        QTest::newRow("-s") << QStringList{"-s"} << simulated << line.arg("true", "false");
        QTest::newRow("--use-simulator") << QStringList{"--use-simulator"} << simulated << line.arg("true", "false");
        // With both switches given the real device wins in either order, so this row and the next
        // expect the same two lines.
        QTest::newRow("-s -S") << QStringList{"-s", "-S"} << real << line.arg("true", "true");
        QTest::newRow("-S -s") << QStringList{"-S", "-s"} << real << line.arg("true", "true");
        QTest::newRow("--no-use-simulator") << QStringList{"--no-use-simulator"} << real << line.arg("false", "true");
    }
    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, modeLine);
        QFETCH(QString, optionLine);
        ToolRun run;
        run.start(arguments, driver);
        QVERIFY2(run.waitForError(modeLine), qPrintable(run.error));
        QVERIFY2(run.error.contains(optionLine), qPrintable(run.error));
        // The check above has to come first: `indexOf` gives -1 for a missing text, which would
        // count as earlier than any position.
        QVERIFY(run.error.indexOf(optionLine) < run.error.indexOf(modeLine));
        // This is waited for rather than looked up, so its place relative to the mode line is left
        // open.
        QVERIFY(run.waitForError("Compiled for platform (OS): Linux with 'DEBUG' not defined"));
    }

    void logWindowOptionFormatsStandardError()
    {
        ToolRun run;
        run.start({"-l"}, driver);
        // the handler is in place before the first message of start-up
        QVERIFY2(run.waitForError("Info: Will use real device (i.e. no option 'use_simulator'.)"),
                 qPrintable(run.error));
        // The multiline option lets `^` match at the start of every line; without it only the very
        // beginning of the log would be tested. A bare message at a line start would be one that
        // went out without the "Info: " prefix.
        QVERIFY(!run.error.contains(QRegularExpression("^Will use real device", QRegularExpression::MultilineOption)));
    }

    void unknownOptionEndsBeforeAnyWindow()
    {
        ToolRun run({"--frobnicate"});
        QVERIFY(run.finish());
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 1);
        QVERIFY2(run.error.contains("quorvel-upgrade: Unknown option 'frobnicate'."), qPrintable(run.error));
        // what it does know follows
        QVERIFY2(run.error.contains("Usage: ") && run.error.contains("--use-simulator"), qPrintable(run.error));
        QVERIFY(!run.error.contains("Will use"));
        QCOMPARE(run.output, QString());
        QVERIFY(run.workingDirectories().isEmpty());
    }

    // Under X the tool paints as anywhere, with the raster engine: the system's OpenGL driver (Mesa's software
    // renderer takes some 60 MB) is never loaded into it.
    void noOpenGLDriverUnderX()
    {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        if (xvfb.isEmpty())
            QSKIP("no Xvfb on this machine (scripts/install-deps.sh installs it)");
        QProcess server;
        // the server picks a free display and says which on the descriptor given
        server.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
        const auto stop_server = qScopeGuard([&server] {
            server.terminate();
            server.waitForFinished(5000);
        });
        QString display;
        QElapsedTimer clock;
        clock.start();
        while (!display.endsWith('\n') && clock.elapsed() < 30000 && server.state() != QProcess::NotRunning) {
            server.waitForReadyRead(100);
            display += QString::fromLatin1(server.readAllStandardOutput());
        }
        QVERIFY2(display.endsWith('\n'), qPrintable(QString::fromLocal8Bit(server.readAllStandardError())));

        ToolRun run;
        run.environment.insert("QT_QPA_PLATFORM", "xcb");
        run.environment.insert("DISPLAY", ":" + display.trimmed());
        run.environment.remove("QT_XCB_GL_INTEGRATION");
        run.start({"-s"});
        QVERIFY2(run.waitForError("Starting sm_A"), qPrintable(run.error));
        const QString maps =
            QString::fromLatin1(file_io::read_file(QStringLiteral("/proc/%1/maps").arg(run.process.processId())));
        QVERIFY(maps.contains("libQt5Gui"));
        for (const char* driver : {"/dri/", "libGLX_mesa", "libLLVM"})
            QVERIFY2(!maps.contains(driver), driver);
    }

    // As QCommandLineParser's programs answer: to standard output, ending with 0, before anything else runs, and
    // without a display (Qt's own options of the window given or not).
    void helpAndVersion_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("output");
        const QString usage = "^Usage: \\S*quorvel-upgrade \\[options\\]\n.*\n  -s, --use-simulator .*"
                              "\n  -S, --no-use-simulator .*\n  -l, --use-log-window .*\n$";
        const QString version = "^quorvel-upgrade \\d+\\.\\d+\\.\\d+\n$";
        QTest::newRow("--help") << QStringList{"--help"} << usage;
        QTest::newRow("-h") << QStringList{"-h"} << usage;
        QTest::newRow("--help among the others") << QStringList{"-s", "--help", "-l"} << usage;
        QTest::newRow("--version") << QStringList{"--version"} << version;
        QTest::newRow("-v") << QStringList{"-v"} << version;
        QTest::newRow("--version after a Qt option") << QStringList{"-platform", "offscreen", "--version"} << version;
    }
    void helpAndVersion()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, output);
        ToolRun run;
        run.environment.insert("QT_QPA_PLATFORM", "xcb");
        run.environment.remove("DISPLAY");
        run.environment.remove("WAYLAND_DISPLAY");
        run.start(arguments);
        QVERIFY(run.finish());
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        QVERIFY2(
            QRegularExpression(output, QRegularExpression::DotMatchesEverythingOption).match(run.output).hasMatch(),
            qPrintable(run.output));
        QVERIFY2(!run.error.contains("Will use"), qPrintable(run.error));
        QVERIFY(run.workingDirectories().isEmpty());
    }

    // A TMPDIR that cannot hold the working directory safely is named with its fault; the directory is made in the
    // system's temporary directory instead, never in the filesystem root, and removed at exit as usual.
    void unusableTmpdirIsPassedOver_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        QTest::newRow("missing directory") << "missing"
                                           << "cannot be used: No such file or directory";
        QTest::newRow("path of 4060 characters") << "long"
                                                 << "is too long (4060 bytes)";
        QTest::newRow("bytes invalid in the locale") << "bytes"
                                                     << "holds bytes that are not valid in the locale's encoding";
        QTest::newRow("regular file") << "file"
                                      << "is not a directory";
        QTest::newRow("relative path") << "relative"
                                       << "is not an absolute path";
        QTest::newRow("world-writable without sticky bit") << "open"
                                                           << "is writable by every user but lacks the sticky bit";
    }
    void unusableTmpdirIsPassedOver()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        ToolRun run;
        run.environment.insert("LC_ALL", "C.UTF-8");
        // neither the runtime nor the cache directory is there to fall back to
        run.environment.remove("XDG_RUNTIME_DIR");
        run.environment.insert("XDG_CACHE_HOME", run.tmp.filePath("no-cache"));
        const QString base = run.tmpPath();
        QString tmpdir;
        if (kind == "missing") {
            tmpdir = base + "/missing";
        } else if (kind == "long") {
            tmpdir = base;
            while (tmpdir.size() < 4060)
                tmpdir += "/" + QString(std::min(200, 4060 - static_cast<int>(tmpdir.size()) - 1), QChar('d'));
            QCOMPARE(tmpdir.size(), 4060);
            QVERIFY(QDir().mkpath(tmpdir));
        } else if (kind == "file") {
            tmpdir = base + "/not-a-directory";
            QFile file(tmpdir);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind == "relative") {
            tmpdir = "tmp";
        } else if (kind == "open") {
            tmpdir = base + "/open";
            QVERIFY(QDir().mkdir(tmpdir));
            QVERIFY(::chmod(QFile::encodeName(tmpdir).constData(), 0777) == 0);
        }
        const QStringList root_before = QDir("/").entryList({"upgrade_*"}, QDir::AllEntries | QDir::NoDotAndDotDot);
        if (kind == "bytes") {
            // the environment of QProcess holds text only: the shell puts the raw bytes in place
            run.start({"-c", "TMPDIR=\"$(printf '%s/\\377\\376' \"$1\")\" exec \"$0\"", driver, base}, "/bin/sh");
        } else {
            run.environment.insert("TMPDIR", tmpdir);
            run.start({}, driver);
        }
        QVERIFY2(run.waitForError("Result of execution test: status was ok and output: as expected"),
                 qPrintable(run.error));
        QVERIFY2(run.error.contains(QRegularExpression("TMPDIR \"[^\\n]*\" " + QRegularExpression::escape(fault))),
                 qPrintable(run.error));
        const QString system = QDir("/tmp").canonicalPath();
        QVERIFY2(run.error.contains("The working directory is made in " + system + " instead."), qPrintable(run.error));
        const QString working = run.workingDirectoryStartedIn(system);
        QVERIFY2(!working.isEmpty(), qPrintable(run.error));
        QVERIFY(QFileInfo(working + "/firmware.bin").isFile());
        QCOMPARE(QDir("/").entryList({"upgrade_*"}, QDir::AllEntries | QDir::NoDotAndDotDot), root_before);
        // nor does Qt put its own files there
        QVERIFY2(!run.error.contains("defaulting to '/runtime-"), qPrintable(run.error));
        QVERIFY(run.waitForError("Starting sm_A"));
        run.signal(SIGTERM);
        QVERIFY(run.finish(20000));
        QCOMPARE(run.process.exitCode(), 128 + SIGTERM);
        QVERIFY(!QFileInfo::exists(working));
    }

    // A build whose embedded layout or picture does not load ends before any window with a message that says which
    // file and why, exit code 1, and its working directory removed; the picture's claimed size is never allocated.
    void damagedEmbeddedFileEndsTheStart_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("fault");
        const QString layout = "The embedded layout file :resources/settings_GUI.json does not parse (";
        const QString picture = "The embedded background picture :resources/background.jpg is 65000 x 65000 pixels, "
                                "larger than the window needs (at most 2660 x 2068).";
        QTest::newRow("layout file cut short") << QUORVEL_BROKEN_LAYOUT_EXE << QStringList() << layout;
        QTest::newRow("layout file cut short, -l") << QUORVEL_BROKEN_LAYOUT_EXE << QStringList{"-l"} << layout;
        // a layout without a text the status line may come to show is refused at the start, not when it is due
        const QString text = "The embedded layout file :resources/settings_GUI.json has no status_writing entry.";
        QTest::newRow("layout file without a status text") << QUORVEL_BROKEN_TEXT_EXE << QStringList() << text;
        QTest::newRow("picture of 65000 x 65000") << QUORVEL_BROKEN_PICTURE_EXE << QStringList() << picture;
        QTest::newRow("picture of 65000 x 65000, -l") << QUORVEL_BROKEN_PICTURE_EXE << QStringList{"-l"} << picture;
    }
    void damagedEmbeddedFileEndsTheStart()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, fault);
        ToolRun run;
        run.start(arguments, program);
        QVERIFY(run.finish(30000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 1);
        QVERIFY2(run.error.contains(fault), qPrintable(run.error));
        QVERIFY2(run.error.contains("This build of the tool is damaged and cannot start; build or install it again."),
                 qPrintable(run.error));
        if (arguments.contains("-l"))
            QVERIFY2(run.error.contains("Critical: " + fault), qPrintable(run.error));
        // the working directory was made, and is gone with the program
        const QString working = run.workingDirectoryStartedIn(run.tmpPath());
        QVERIFY2(!working.isEmpty(), qPrintable(run.error));
        QVERIFY(!QFileInfo::exists(working));
        QCOMPARE(run.workingDirectories(), QStringList());
        QVERIFY(!run.error.contains("Starting sm_A"));
        QVERIFY(!run.error.contains("Status:"));
    }

    // No place the user may write into (here a /tmp of root's, mode 755, and no runtime or cache directory) leaves
    // the program without a working directory: it says why, forms no path outside one, reads nothing and runs
    // nothing, neither from the root nor from the search path.
    void withoutAWorkingDirectoryNothingIsRunOrRead()
    {
        if (::geteuid() != 0 || QProcess::execute("unshare", {"--mount", "true"}) != 0)
            QSKIP("needs root and mount namespaces: the one place every user may write into is /tmp");
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (setpriv.isEmpty())
            QSKIP("needs setpriv: root writes anywhere, so the program runs as an unprivileged user");
        ToolRun run;
        const QString bin = run.tmp.filePath("bin");
        QVERIFY(QDir().mkpath(bin));
        QFile fake(bin + "/dfu-util");
        QVERIFY(fake.open(QIODevice::WriteOnly));
        fake.write(QStringLiteral("#!/bin/sh\ntouch /tmp/bin/ran\n").toUtf8());
        fake.close();
        QVERIFY(::chmod(QFile::encodeName(bin + "/dfu-util").constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(bin).constData(), 0777) == 0);
        run.environment.insert("PATH", "/tmp/bin:" + run.environment.value("PATH"));
        run.environment.remove("TMPDIR");
        run.environment.remove("XDG_RUNTIME_DIR");
        run.environment.remove("XDG_CACHE_HOME");
        run.environment.insert("HOME", "/nonexistent");

        const QString program = driver;
        const QStringList as_nobody{"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        if (QProcess::execute(setpriv, as_nobody + QStringList{"test", "-x", program}) != 0)
            QSKIP("user nobody (65534) cannot run the build tree's program; build in a directory it can read");
        // the directory of the planted program stays in reach, as /tmp/bin, of the new /tmp
        const QString setup =
            QStringLiteral(
                "cd '%1' && %2 && mkdir /tmp/bin && mount -c --bind . /tmp/bin && cd / && exec '%3' %4 \"$0\"")
                .arg(bin, mount_over_tmp("mode=0755", "quorvel-test"), setpriv, as_nobody.join(' '));
        run.start({"--mount", "--", "/bin/sh", "-c", setup, program}, "unshare");
        QVERIFY2(run.waitForError("Starting sm_A"), qPrintable(run.error));
        QVERIFY2(run.error.contains("The system's temporary directory \"/tmp\" cannot hold the working directory: "
                                    "Permission denied."),
                 qPrintable(run.error));
        QVERIFY2(run.error.contains("Failed to create temporary directory: \"Permission denied\""),
                 qPrintable(run.error));
        for (const char* name : {"firmware.bin", "uploaded_FW.bin"})
            QVERIFY2(run.error.contains(QStringLiteral("No working directory for \"%1\"").arg(name)),
                     qPrintable(run.error));
        QVERIFY2(run.error.contains("Not started \"dfu-util\" (\"-V\") because there is no usable working directory"),
                 qPrintable(run.error));
        QVERIFY(run.error.contains("Result of execution test: status was bad and output:"));
        QVERIFY(!run.error.contains("Could not start"));
        QVERIFY(!run.error.contains("Reading desired FW_Info from  \"/"));
        QVERIFY(!run.error.contains("\"/dfu-util\"") && !run.error.contains("\"/firmware.bin\""));
        QVERIFY2(run.waitForListings(5), qPrintable(run.error)); // and none of them starts anything
        QVERIFY2(!run.error.contains("Start "), qPrintable(run.error));
        QVERIFY(!QFileInfo::exists(bin + "/ran"));
        // the window tells the user from the start, not "no unit"
        QVERIFY2(run.error.contains("Status: \"The tool could not prepare its files in the temporary directory. See "
                                    "the log (Ctrl+L).\""),
                 qPrintable(run.error));
        QVERIFY2(!run.error.contains("Status: \"The USB cable must have"), qPrintable(run.error));
        run.signal(SIGTERM);
        QVERIFY(run.finish(20000));
        QCOMPARE(run.process.exitCode(), 128 + SIGTERM);
    }

    // Another user who can rename entries beside the working directory puts their own in its place: the next poll
    // notices, warns once, and runs nothing from it; at exit neither directory is removed, since neither is ours.
    void replacedWorkingDirectoryIsNotUsed()
    {
        ToolRun run;
        run.start({}, driver);
        QVERIFY2(run.waitForError("Starting sm_A"), qPrintable(run.error));
        const QStringList directories = run.workingDirectories();
        QCOMPARE(directories.size(), 1);
        const QString working = run.tmpPath() + "/" + directories.first();
        const QString marker = run.tmp.filePath("ran");
        // The original keeps its contents under the new name, so only the path the program
        // remembers now leads elsewhere.
        QVERIFY(QDir().rename(working, run.tmpPath() + "/moved"));
        QVERIFY(QDir().mkdir(working));
        // Owner and mode are those of a private directory, so a check of these two alone would not
        // notice the exchange.
        QVERIFY(::chmod(QFile::encodeName(working).constData(), 0700) == 0);
        QFile fake(working + "/dfu-util");
        QVERIFY(fake.open(QIODevice::WriteOnly));
        fake.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
        fake.close();
        QVERIFY(::chmod(QFile::encodeName(working + "/dfu-util").constData(), 0755) == 0);

        QVERIFY2(run.waitForError("The working directory " + working +
                                  " is no longer used, because another directory has taken its place"),
                 qPrintable(run.error));
        QVERIFY2(run.waitForListings(5), qPrintable(run.error)); // the polls go on, and run nothing
        // Counted after five more listings, so a warning repeated at each poll would show up here.
        QCOMPARE(run.error.count("is no longer used"), 1);
        QVERIFY(!QFileInfo::exists(marker));
        run.signal(SIGTERM);
        QVERIFY(run.finish(20000));
        QCOMPARE(run.process.exitCode(), 128 + SIGTERM);
        // Looked at again after the exit, because shutting down must not run the planted program
        // either.
        QVERIFY(!QFileInfo::exists(marker));
        // Both directories must survive with their files: removal by path would have hit the
        // replacement, and removal by identity the moved one.
        QVERIFY(QFileInfo(working + "/dfu-util").isFile());
        QVERIFY(QFileInfo(run.tmpPath() + "/moved/firmware.bin").isFile());
    }

    // Without a display the application object aborts before anything else runs; the empty working directory goes.
    void abortBeforeTheEventLoopLeavesNoDirectory()
    {
        ToolRun run;
        // The xcb plugin needs an X display, and without one Qt ends the process through `abort`,
        // which QProcess reports as a crash. The environment has to be changed before `start`.
        run.environment.insert("QT_QPA_PLATFORM", "xcb");
        run.environment.remove("DISPLAY");
        run.environment.remove("WAYLAND_DISPLAY");
        run.start({});
        QVERIFY(run.finish(20000));
        QCOMPARE(run.process.exitStatus(), QProcess::CrashExit);
        QVERIFY2(run.error.contains("platform plugin"), qPrintable(run.error));
        // `abort` runs no destructors or exit handlers, so the removal cannot rest on them.
        QCOMPARE(run.workingDirectories(), QStringList());
    }

    void workingDirectoryLivesAsLongAsTheProgram()
    {
        // Passing arguments to the constructor starts the program at once, even with an empty
        // list; tests that change the environment first use the default constructor and call
        // `start` themselves.
        ToolRun run(QStringList{});
        QVERIFY2(run.waitForError("Result of execution test: status was ok and output: as expected"),
                 qPrintable(run.error));
        const QStringList directories = run.workingDirectories();
        QCOMPARE(directories.size(), 1);
        QDir working(run.tmpPath() + "/" + directories.first());
        // The names act as filters, so four matches mean that each of these files is there; other
        // files are not counted.
        QCOMPARE(working.entryList({"dfu-util", "libusb-1.0.so.0", "firmware.bin", "firmware.dfu"}, QDir::Files).size(),
                 4);
        QVERIFY(QFileInfo(working.filePath("dfu-util")).isExecutable());
        QVERIFY(run.waitForError("Desired (embedded) FW info:"));

        ::kill(static_cast<pid_t>(run.process.processId()), SIGTERM);
        QVERIFY(run.finish(20000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 128 + SIGTERM);
        // 143 is 128 + 15, the same value as the exit code. It shows that the signal ends the
        // event loop and the program leaves through its usual path.
        QVERIFY2(run.error.contains("app.exec() returns:  143"), qPrintable(run.error));
        QVERIFY(run.workingDirectories().isEmpty());
    }
};

// The test process needs no display of its own, only an event-driven core for QProcess. The moc
// file has to be included below because the class with Q_OBJECT is declared in this source file
// and not in a header.
QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
