// The working directory as another user on the same machine would try it: a parent they own or may write into, a
// swap of the directory while dfu-util runs, the umask of the shell, a temporary directory too small for the files.
// In each, no foreign file is run or written into the unit, no "Done" is shown for an image that is not the
// embedded one, and the window says what happened. The cases that need a file system of their own mount it in a
// mount namespace of the tool's alone, as root, and are skipped elsewhere.
#include "file_io.h"
#include "tool_run.h"

#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using file_io::read_file;

namespace {

const QString driver = QStringLiteral(QUORVEL_DRIVER_EXE);

bool write_file(const QString& path, const QByteArray& bytes, int mode = 0600)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) == 0;
}

// The one unit of a case, named "a", with a serial number of its own
VirtualBus::Unit unit_a(const QString& serial)
{
    VirtualBus::Unit unit;
    unit.name = "a";
    unit.serial = serial;
    return unit;
}

int mode_of(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool make_directory(const QString& path, int mode)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) == 0;
}

QString canonical(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

// A firmware image that passes for the embedded one by its information block (same product, same revision) and
// differs from it after that.
QByteArray look_alike_image()
{
    QTemporaryDir dir;
    QProcess tool;
    tool.start(QStringLiteral(QUORVEL_MKFIRMWARE), {"image", "--type", "JADE", "--revision", "1.4.2", "--size", "98304",
                                                    "--seed", "777", "--bin", dir.filePath("image.bin")});
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0)
        return {};
    return read_file(dir.filePath("image.bin"));
}

// Where the swap hook of the run logs each swap
QString swap_log(const ToolRun& run)
{
    return run.tmp.filePath("swaps.log");
}

// Someone else's directory, theirs, holding their own firmware.bin, and the swap hook armed to put it in the place of
// the run's working directory as dfu-util starts for each of the runs named (swap_on).
bool arm_swap_hook(ToolRun& run, const QString& theirs, const QByteArray& their_image, const QString& swap_on)
{
    if (!make_directory(theirs, 0700) || !write_file(theirs + "/firmware.bin", their_image))
        return false;
    run.environment.insert("QUORVEL_CHILD_LD_PRELOAD", QStringLiteral(QUORVEL_SWAP_HOOK));
    run.environment.insert("QUORVEL_SWAP_ON", swap_on);
    run.environment.insert("QUORVEL_SWAP_WITH", theirs);
    run.environment.insert("QUORVEL_SWAP_LOG", swap_log(run));
    return true;
}

// Whether this test may give the tool a file system of its own: root, and mount namespaces at hand.
bool can_mount()
{
    if (::geteuid() != 0)
        return false;
    return QProcess::execute(QStringLiteral("unshare"), {"--mount", "true"}) == 0;
}

// Starts the tool in a mount namespace of its own, after the shell commands of setup, with the arguments given.
void start_with_mounts(ToolRun& run, const QString& setup, const QString& program = driver,
                       const QStringList& arguments = {})
{
    run.start(QStringList{"--mount", "--", "/bin/sh", "-c", setup + " && exec \"$0\" \"$@\"", program} + arguments,
              QStringLiteral("unshare"));
}

// Reads the tool's output until it holds one of the texts.
bool wait_for_any(ToolRun& run, const QStringList& texts, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        for (const QString& text : texts)
            if (run.error.contains(text))
                return true;
        if (clock.elapsed() > timeout_ms || run.process.state() == QProcess::NotRunning)
            return false;
        run.waitForError(texts.first(), 200);
    }
}

// A program at dfu-util's name that leaves a marker when it is run.
bool plant_program(const QString& path, const QString& marker)
{
    return write_file(path, QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8(), 0755);
}

} // namespace

class tst_WorkingDirectory : public QObject
{
    Q_OBJECT

private slots:
    // A parent that another user owns or may write into, or one below such a directory, is passed over with a
    // warning that names it and says why; the directory is made in the user's runtime directory instead.
    void parentOthersCanTouchIsPassedOver_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        QTest::newRow("another user's (mode 755)") << "foreign"
                                                   << "belongs to user 65534, who could replace the working directory";
        QTest::newRow("group-writable") << "group"
                                        << "is writable by its group but lacks the sticky bit";
        QTest::newRow("below a group-writable directory")
            << "below group"
            << "lies below %1, which is writable by its group but lacks the sticky bit";
        QTest::newRow("below another user's directory")
            << "below foreign"
            << "lies below %1, which belongs to user 65534, who could replace the working directory";
        QTest::newRow("two levels below a group-writable directory")
            << "two below group"
            << "lies below %1, which is writable by its group but lacks the sticky bit";
    }
    void parentOthersCanTouchIsPassedOver()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        if (kind.contains("foreign") && ::geteuid() != 0)
            QSKIP("only root can give a directory to another user");
        ToolRun run;
        const QString outer = run.tmp.filePath("outer");
        QString tmpdir = run.tmpPath();
        if (kind == "foreign") {
            QVERIFY(::chown(QFile::encodeName(tmpdir).constData(), 65534, 65534) == 0);
            QVERIFY(::chmod(QFile::encodeName(tmpdir).constData(), 0755) == 0);
        } else if (kind == "group") {
            QVERIFY(::chmod(QFile::encodeName(tmpdir).constData(), 0770) == 0);
        } else {
            tmpdir = outer + (kind.startsWith("two") ? "/middle/inner" : "/inner");
            QVERIFY(make_directory(tmpdir, 0700));
            if (kind.startsWith("two"))
                QVERIFY(::chmod(QFile::encodeName(outer + "/middle").constData(), 0700) == 0);
            QVERIFY(::chmod(QFile::encodeName(outer).constData(), kind.endsWith("below group") ? 0775 : 0755) == 0);
            if (kind == "below foreign")
                QVERIFY(::chown(QFile::encodeName(outer).constData(), 65534, 65534) == 0);
            fault = fault.arg(canonical(outer));
        }
        const QString runtime = run.tmp.filePath("runtime");
        QVERIFY(make_directory(runtime, 0700));
        run.environment.insert("TMPDIR", tmpdir);
        run.environment.insert("XDG_RUNTIME_DIR", runtime);
        run.start({}, driver);
        QVERIFY2(run.waitForError("Result of execution test: status was ok and output: as expected"),
                 qPrintable(run.error));
        QVERIFY2(run.error.contains(QStringLiteral("TMPDIR \"%1\" %2").arg(tmpdir, fault)), qPrintable(run.error));
        QVERIFY2(run.error.contains("The working directory is made in " + canonical(runtime) + " instead."),
                 qPrintable(run.error));
        const QStringList made = QDir(runtime).entryList({"upgrade_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(made.size(), 1);
        QCOMPARE(mode_of(runtime + "/" + made.first()), 0700);
        QCOMPARE(QDir(tmpdir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        run.signal(SIGTERM);
        QVERIFY(run.finish(20000));
        QCOMPARE(run.process.exitCode(), 128 + SIGTERM);
        QVERIFY(!QFileInfo::exists(runtime + "/" + made.first()));
    }

    // TMPDIR, then the runtime directory, then the cache directory, then /tmp: each one passed over is named.
    void fallbackGoesInOrder()
    {
        ToolRun run;
        const QString runtime = run.tmp.filePath("runtime");
        const QString cache = run.tmp.filePath("cache");
        QVERIFY(make_directory(runtime, 0770));
        QVERIFY(make_directory(cache, 0700));
        QVERIFY(::chmod(QFile::encodeName(run.tmpPath()).constData(), 0777) == 0);
        run.environment.insert("XDG_RUNTIME_DIR", runtime);
        run.environment.insert("XDG_CACHE_HOME", cache);
        run.start({}, driver);
        QVERIFY2(run.waitForError("Result of execution test: status was ok and output: as expected"),
                 qPrintable(run.error));
        QVERIFY2(run.error.contains(QStringLiteral("TMPDIR \"%1\" is writable by every user").arg(run.tmpPath())),
                 qPrintable(run.error));
        QVERIFY2(
            run.error.contains(QStringLiteral("The runtime directory \"%1\" is writable by its group").arg(runtime)),
            qPrintable(run.error));
        QVERIFY2(run.error.contains("The working directory is made in " + canonical(cache) + " instead."),
                 qPrintable(run.error));
        QCOMPARE(QDir(cache).entryList({"upgrade_*"}, QDir::Dirs).size(), 1);
    }

    // A parent like /tmp (sticky) and one reached through a symlink are taken as they are, without a word.
    void safeParentIsTaken_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("writable by all, sticky") << "sticky";
        QTest::newRow("group-writable, sticky") << "group sticky";
        QTest::newRow("symlink to the user's own directory") << "symlink";
    }
    void safeParentIsTaken()
    {
        QFETCH(QString, kind);
        ToolRun run;
        QString tmpdir = run.tmpPath();
        QString made_in = canonical(tmpdir);
        if (kind == "sticky") {
            QVERIFY(::chmod(QFile::encodeName(tmpdir).constData(), 01777) == 0);
        } else if (kind == "group sticky") {
            QVERIFY(::chmod(QFile::encodeName(tmpdir).constData(), 01770) == 0);
        } else {
            tmpdir = run.tmp.filePath("link");
            QVERIFY(QFile::link(run.tmpPath(), tmpdir));
        }
        run.environment.insert("TMPDIR", tmpdir);
        run.start({}, driver);
        QVERIFY2(run.waitForError("Result of execution test: status was ok and output: as expected"),
                 qPrintable(run.error));
        QVERIFY2(!run.error.contains("TMPDIR \""), qPrintable(run.error));
        QVERIFY2(!run.workingDirectoryStartedIn(made_in).isEmpty(), qPrintable(run.error));
    }

    // With no safe place at all (here every candidate lies in a /tmp writable by everyone), no directory is made,
    // nothing is run, not even a dfu-util on the search path, and the window says why.
    void noSafePlaceRunsNothing()
    {
        if (!can_mount())
            QSKIP("needs root and mount namespaces");
        ToolRun run;
        const QString bin = run.tmp.filePath("bin");
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(plant_program(bin + "/dfu-util", "/tmp/bin/ran")); // its path in the tool's /tmp
        run.environment.remove("TMPDIR");
        run.environment.remove("XDG_RUNTIME_DIR");
        run.environment.insert("XDG_CACHE_HOME", "/tmp/cache");
        run.environment.insert("PATH", "/tmp/bin:" + run.environment.value("PATH"));
        // the directory of the planted program stays in reach, as /tmp/bin, of the new /tmp
        start_with_mounts(run,
                          QStringLiteral("cd '%1' && %2 && mkdir /tmp/bin && mount -c --bind . /tmp/bin && cd / && "
                                         "mkdir -m 700 /tmp/cache")
                              .arg(bin, mount_over_tmp("mode=0777", "quorvel-test")));
        QVERIFY2(run.waitForError("Starting sm_A"), qPrintable(run.error));
        QVERIFY2(run.error.contains("The system's temporary directory \"/tmp\" is writable by every user but lacks the "
                                    "sticky bit"),
                 qPrintable(run.error));
        QVERIFY2(run.error.contains("The cache directory \"/tmp/cache\" lies below /tmp, which is writable by every "
                                    "user"),
                 qPrintable(run.error));
        QVERIFY2(run.error.contains("No working directory is made."), qPrintable(run.error));
        QVERIFY2(run.waitForError("Status: \"The temporary directory is not safe from other users, so the tool runs "
                                  "nothing. See the log (Ctrl+L).\""),
                 qPrintable(run.error));
        QVERIFY2(run.waitForListings(5), qPrintable(run.error)); // and none of them starts anything
        QVERIFY2(!run.error.contains("Start "), qPrintable(run.error));
        QVERIFY(!QFileInfo::exists(run.tmp.filePath("bin/ran")));
        QVERIFY2(!run.error.contains("Status: \"The USB cable must have"), qPrintable(run.error));
    }

    // A TMPDIR too small for the embedded files (another user filled a shared /tmp) passes the working directory on
    // to the next safe place, the runtime directory here. When no place holds them, nothing is run from the
    // half-filled directory, the window says that the tool could not prepare its files (and never judges a unit by
    // an image it could not write out).
    void tooSmallForTheFiles_data()
    {
        QTest::addColumn<bool>("runtimeHasRoom");
        QTest::newRow("the runtime directory has room") << true;
        QTest::newRow("no place has room") << false;
    }
    void tooSmallForTheFiles()
    {
        QFETCH(bool, runtimeHasRoom);
        if (!can_mount())
            QSKIP("needs root and mount namespaces");
        ToolRun run;
        QVERIFY(run.bus.plug(unit_a("5A11C0DE0001")));
        const QByteArray flash = run.bus.flash("a");
        const QString runtime = run.tmp.filePath("runtime");
        QVERIFY(make_directory(runtime, 0700));
        const QString small_tmpdir =
            QStringLiteral("mkdir -p '%1' && mount -t tmpfs -o size=64k,mode=0700 quorvel-small '%1'")
                .arg(run.tmpPath());
        QString setup = small_tmpdir;
        run.environment.remove("XDG_CACHE_HOME");
        // the cache directory below it does not exist
        run.environment.insert("HOME", "/tmp/home-of-none");
        if (runtimeHasRoom) {
            run.environment.insert("XDG_RUNTIME_DIR", runtime);
        } else {
            run.environment.remove("XDG_RUNTIME_DIR");
            // and the system's temporary directory, the last place, is full as well (mounted first: TMPDIR may lie
            // below it)
            setup = mount_over_tmp("size=64k,mode=1777", "quorvel-small-tmp") + " && " + small_tmpdir;
        }
        start_with_mounts(run, setup);
        QVERIFY2(run.waitForError("Starting sm_A"), qPrintable(run.error));
        QVERIFY2(run.error.contains(QRegularExpression("Failed to extract \"[^\"]+\": No space left on device")),
                 qPrintable(run.error));
        QVERIFY2(run.error.contains(QStringLiteral("TMPDIR \"%1\" cannot hold the files of the working directory: No "
                                                   "space left on device.")
                                        .arg(run.tmpPath())),
                 qPrintable(run.error));
        if (runtimeHasRoom) {
            QVERIFY2(run.error.contains("The working directory is made in " + canonical(runtime) + " instead."),
                     qPrintable(run.error));
            QVERIFY2(run.waitForError("\"SM_A: /sig_DevConn\""), qPrintable(run.error));
            QVERIFY2(!run.workingDirectoryStartedIn(canonical(runtime)).isEmpty(), qPrintable(run.error));
            // the directory that could not hold the files is gone
            QVERIFY2(run.error.contains("Result of execution test: status was ok and output: as expected"),
                     qPrintable(run.error));
        } else {
            // the last place tried, full as well
            QVERIFY2(run.error.contains("The working directory is made in /tmp instead."), qPrintable(run.error));
            QVERIFY2(run.waitForError("Status: \"The tool could not prepare its files in the temporary directory. "
                                      "See the log (Ctrl+L).\""),
                     qPrintable(run.error));
            QVERIFY2(run.waitForListings(5), qPrintable(run.error));
            QVERIFY2(!run.error.contains("Start "), qPrintable(run.error));
            QVERIFY2(!run.error.contains("This tool upgrades"), qPrintable(run.error));
        }
        QCOMPARE(run.bus.flash("a"), flash);
        run.signal(SIGTERM);
        QVERIFY(run.finish(20000));
        QCOMPARE(run.process.exitCode(), 128 + SIGTERM);
        QCOMPARE(QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // A TMPDIR mounted noexec (as hardened machines mount /tmp) is passed over for a place dfu-util can run from.
    void noexecParentIsPassedOver_data()
    {
        QTest::addColumn<bool>("runtimeNoexec");
        QTest::newRow("TMPDIR noexec: the runtime directory") << false;
        QTest::newRow("TMPDIR and the runtime directory noexec: the cache directory") << true;
    }
    void noexecParentIsPassedOver()
    {
        QFETCH(bool, runtimeNoexec);
        if (!can_mount())
            QSKIP("needs root and mount namespaces");
        ToolRun run;
        const QString runtime = run.tmp.filePath("runtime");
        const QString cache = run.tmp.filePath("cache");
        QVERIFY(make_directory(runtime, 0700));
        QVERIFY(make_directory(cache, 0700));
        run.environment.insert("XDG_RUNTIME_DIR", runtime);
        run.environment.insert("XDG_CACHE_HOME", cache);
        QString setup = QStringLiteral("mount -t tmpfs -o noexec,mode=0700 quorvel-noexec '%1'").arg(run.tmpPath());
        if (runtimeNoexec)
            setup += QStringLiteral(" && mount -t tmpfs -o noexec,mode=0700 quorvel-noexec '%1'").arg(runtime);
        start_with_mounts(run, setup);
        QVERIFY2(run.waitForError("Result of execution test: status was ok and output: as expected"),
                 qPrintable(run.error));
        const QString noexec = "is on a file system mounted noexec, which does not allow running programs.";
        QVERIFY2(run.error.contains(QStringLiteral("TMPDIR \"%1\" %2").arg(run.tmpPath(), noexec)),
                 qPrintable(run.error));
        QCOMPARE(run.error.contains(QStringLiteral("The runtime directory \"%1\" %2").arg(runtime, noexec)),
                 runtimeNoexec);
        const QString chosen = canonical(runtimeNoexec ? cache : runtime);
        QVERIFY2(run.error.contains("The working directory is made in " + chosen + " instead."), qPrintable(run.error));
        QVERIFY2(!run.workingDirectoryStartedIn(chosen).isEmpty(), qPrintable(run.error));
    }

    // Where no place allows running programs, the files are put where they can be, the window says that the
    // temporary directory does not allow running programs, and the failed start is logged once, not at every poll.
    void nowhereToRunPrograms()
    {
        if (!can_mount())
            QSKIP("needs root and mount namespaces");
        ToolRun run;
        run.environment.remove("TMPDIR");
        run.environment.remove("XDG_RUNTIME_DIR");
        run.environment.insert("XDG_CACHE_HOME", "/tmp/cache");
        start_with_mounts(run, mount_over_tmp("noexec,mode=1777", "quorvel-noexec") + " && mkdir -m 700 /tmp/cache");
        QVERIFY2(run.waitForError("Starting sm_A"), qPrintable(run.error));
        QVERIFY2(run.error.contains("The cache directory \"/tmp/cache\" is on a file system mounted noexec"),
                 qPrintable(run.error));
        QVERIFY2(run.error.contains("No temporary directory allows running programs; the working directory is made "
                                    "in /tmp all the same."),
                 qPrintable(run.error));
        QVERIFY2(run.waitForError("Status: \"The temporary directory does not allow running programs. Start the tool "
                                  "with TMPDIR set to one that does.\""),
                 qPrintable(run.error));
        // the listing is tried at every poll, and its failure is the execution test's
        QVERIFY(run.waitForError("Result of execution test: status was bad"));
        const int polls_before = run.error.count("Could not start");
        QVERIFY2(run.waitForListings(5), qPrintable(run.error));
        QCOMPARE(polls_before, 1);
        QCOMPARE(run.error.count("Could not start"), 1);
        QVERIFY2(run.error.contains("Permission denied"), qPrintable(run.error));
        // and the window keeps saying so
        const int last_status = run.error.lastIndexOf("Status: ");
        QVERIFY2(run.error.mid(last_status)
                     .startsWith("Status: \"The temporary directory does not allow running "
                                 "programs."),
                 qPrintable(run.error.mid(last_status)));
    }

    // A tool killed with SIGKILL leaves its directory behind; the next tool to start beside it removes it, and keeps
    // the directory of a tool that still runs and whatever is not a tool's.
    void leftBehindDirectoriesGo()
    {
        ToolRun first;
        first.start({});
        QVERIFY2(first.waitForError("Starting sm_A"), qPrintable(first.error));
        const QString parent = first.tmpPath();
        const QStringList made_first = first.workingDirectories();
        QCOMPARE(made_first.size(), 1);
        // not a tool's: another mode, and one with a file of the user's in it
        QVERIFY(make_directory(parent + "/upgrade_Open55", 0755));
        QVERIFY(make_directory(parent + "/upgrade_Notes1", 0700));
        QVERIFY(write_file(parent + "/upgrade_Notes1/notes.txt", "mine"));

        ToolRun second;
        second.environment.insert("TMPDIR", parent);
        second.start({});
        QVERIFY2(second.waitForError("Starting sm_A"), qPrintable(second.error));
        QVERIFY2(!second.error.contains("Removed "), qPrintable(second.error));
        QStringList made_second = first.workingDirectories();
        QCOMPARE(made_second.size(), 4);

        first.signal(SIGKILL);
        QVERIFY(first.finish(20000));
        // its dfu-util, which shares its lock, is gone too
        QTRY_VERIFY_WITH_TIMEOUT(first.processesOfThisRun().isEmpty(), 20000);
        QVERIFY(QFileInfo(parent + "/" + made_first.first() + "/firmware.bin").isFile());

        ToolRun third;
        third.environment.insert("TMPDIR", parent);
        third.start({});
        QVERIFY2(third.waitForError("Starting sm_A"), qPrintable(third.error));
        const QString left = parent + "/" + made_first.first();
        QVERIFY2(third.error.contains("Removed " + left + ", which a tool that ended without removing it left behind"),
                 qPrintable(third.error));
        QCOMPARE(third.error.count("Removed "), 1);
        QVERIFY(!QFileInfo::exists(left));
        made_second.removeAll(made_first.first());
        for (const QString& kept : made_second)
            QVERIFY2(QFileInfo(parent + "/" + kept).isDir(), qPrintable(kept));
        QCOMPARE(read_file(parent + "/upgrade_Notes1/notes.txt"), QByteArray("mine"));
        QCOMPARE(first.workingDirectories().size(), 4);
        // the second tool still works from its own
        second.signal(SIGTERM);
        QVERIFY(second.finish(20000));
        QCOMPARE(second.process.exitCode(), 128 + SIGTERM);
    }

    // Started with a standard stream closed, the tool holds its directory at descriptor 3 or above: the child's pipe
    // on 0 or 1 is never taken for the directory, and the unit is read through it.
    void closedStandardStreams_data()
    {
        QTest::addColumn<QString>("closing");
        QTest::newRow("standard input closed") << "0<&-";
        QTest::newRow("standard output closed") << "1>&-";
        QTest::newRow("both closed") << "0<&- 1>&-";
    }
    void closedStandardStreams()
    {
        QFETCH(QString, closing);
        ToolRun run;
        QVERIFY(run.bus.plug(unit_a("5A11C0DE0002")));
        run.start({"-c", "exec \"$0\" " + closing, driver}, QStringLiteral("/bin/sh"));
        QVERIFY2(run.waitForError("\"SM_A: /sig_DevConn\""), qPrintable(run.error));
        QVERIFY2(run.error.contains("Result of execution test: status was ok and output: as expected"),
                 qPrintable(run.error));
        const QRegularExpression held(QStringLiteral("/proc/self/fd/(\\d+)/"));
        const QRegularExpressionMatch first = held.match(run.error);
        QVERIFY2(first.hasMatch(), qPrintable(run.error));
        QVERIFY2(first.captured(1).toInt() >= 3, qPrintable(first.captured(0)));
        run.signal(SIGTERM);
        QVERIFY(run.finish(20000));
        QCOMPARE(run.process.exitCode(), 128 + SIGTERM);
        QVERIFY(run.workingDirectories().isEmpty());
    }

    // Under the most open umask the directory is private from the instant it appears, and so is every file the tool
    // and its dfu-util put into it.
    void openUmaskLeavesEverythingPrivate()
    {
        ToolRun run;
        QVERIFY(run.bus.plug(unit_a("5A11C0DE0002")));

        // Watches the parent as another user's program would, and looks at the directory the moment it appears
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        QVERIFY(watch >= 0);
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(run.tmpPath()).constData(), IN_CREATE) >= 0);
        std::atomic<bool> done{false};
        std::atomic<int> first_mode{-2};
        std::thread watcher([&] {
            alignas(struct inotify_event) char buffer[4096];
            while (!done) {
                struct pollfd ready = {watch, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
                const ssize_t got = ::read(watch, buffer, sizeof buffer);
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                    if (event->len > 0 && QByteArray(event->name).startsWith("upgrade_") && first_mode == -2) {
                        first_mode = mode_of(run.tmpPath() + "/" + QFile::decodeName(event->name));
                        done = true;
                    }
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                }
            }
        });
        run.start({"-c", "umask 000 && exec \"$0\"", driver}, "/bin/sh");
        const bool read = run.waitForError("Device connected with:", 30000);
        done = true;
        watcher.join();
        ::close(watch);
        QVERIFY2(read, qPrintable(run.error));
        QCOMPARE(first_mode.load(), 0700);

        const QStringList directories = run.workingDirectories();
        QCOMPARE(directories.size(), 1);
        const QString working = run.tmpPath() + "/" + directories.first();
        QCOMPARE(mode_of(working), 0700);
        QCOMPARE(mode_of(working + "/dfu-util"), 0711);
        for (const char* name :
             {"libusb-1.0.so.0", "firmware.bin", "firmware.dfu", "uploaded_OTP.bin", "uploaded_FW_info.bin"})
            QCOMPARE(mode_of(working + "/" + name), 0600);
    }

    // Someone who can rename the working directory puts their own in its place the moment dfu-util starts, for the
    // write (putting it back as dfu-util ends) and for the read-back (leaving it there): the write still sends the
    // embedded image, the read-back still lands in the tool's directory and is held against the embedded image, so
    // "Done" is shown for the embedded image alone. The swap that stays is noticed before the next run, and the
    // window says so.
    void directorySwappedWhileDfuUtilRuns()
    {
        ToolRun run;
        QVERIFY(run.bus.plug(unit_a("5A11C0DE0003")));
        const QByteArray attackers = look_alike_image();
        QVERIFY(!attackers.isEmpty());
        QVERIFY(attackers != VirtualBus::embeddedFirmware());
        const QString theirs = run.tmp.filePath("theirs");
        QVERIFY(arm_swap_hook(run, theirs, attackers, "download,verify"));
        QVERIFY(plant_program(theirs + "/dfu-util", run.tmp.filePath("ran")));
        const QString swaps = swap_log(run);
        run.environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
        run.start({}, driver);
        QVERIFY2(wait_for_any(run, {"SM_B: entered B6", "SM_B: entered B7"}, 60000), qPrintable(run.error));
        const QStringList log = QString::fromUtf8(read_file(swaps)).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(log.size(), 3);
        QVERIFY2(log[0].startsWith("download ") && log[1].startsWith("back ") && log[2].startsWith("verify "),
                 qPrintable(log.join('\n')));
        const QString working = log[2].section(' ', 1);
        // the unit holds the embedded image, which is what "Done" was said for
        QVERIFY(run.bus.flash("a").startsWith(VirtualBus::embeddedFirmware()));
        QVERIFY2(run.error.contains("SM_B: entered B6"), qPrintable(run.error));
        QVERIFY2(run.waitForError("The working directory " + working +
                                  " is no longer used, because another directory has taken its place"),
                 qPrintable(run.error));
        QVERIFY2(run.waitForError("Status: \"The temporary directory is not safe from other users, so the tool runs "
                                  "nothing. See the log (Ctrl+L).\""),
                 qPrintable(run.error));
        // their directory, now at the working directory's path, was neither read for the image nor written by the
        // read-back, and nothing of it ran
        QCOMPARE(QDir(working).entryList(QDir::Files), (QStringList{"dfu-util", "firmware.bin"}));
        QCOMPARE(read_file(working + "/firmware.bin"), attackers);
        QVERIFY(!QFileInfo::exists(run.tmp.filePath("ran")));
        run.signal(SIGTERM);
        QVERIFY(run.finish(20000));
        // neither directory is removed: the one at the path is not the tool's, and the tool's is no longer where it
        // was made
        QVERIFY(QFileInfo(working + "/firmware.bin").isFile());
        QVERIFY(QFileInfo(working + ".aside/firmware.bin").isFile());
    }

    // A unit that holds a look-alike of the embedded image (same product and revision) is verified at once; the
    // swap puts that look-alike in place of the tool's firmware.bin during the read-back: the unit's flash is still
    // held against the embedded image, and the window says that it does not match.
    void lookAlikeDuringReadBackIsNotDone()
    {
        ToolRun run;
        QVERIFY(run.bus.plug(unit_a("5A11C0DE0004")));
        const QByteArray attackers = look_alike_image();
        QVERIFY(!attackers.isEmpty());
        QVERIFY(write_file(run.bus.flashPath("a"), attackers + QByteArray(1024 * 1024 - attackers.size(), '\xff')));
        const QByteArray flash = run.bus.flash("a");
        const QString theirs = run.tmp.filePath("theirs");
        QVERIFY(arm_swap_hook(run, theirs, attackers, "verify"));
        const QString swaps = swap_log(run);
        run.start({}, driver);
        QVERIFY2(wait_for_any(run, {"SM_B: entered B6", "SM_B: entered B7"}, 60000), qPrintable(run.error));
        QVERIFY2(run.error.contains("SM_B: entered B7"), qPrintable(run.error));
        const QString log = QString::fromUtf8(read_file(swaps));
        QVERIFY2(log.startsWith("verify "), qPrintable(log));
        const QString working = log.section(' ', 1).trimmed();
        QVERIFY2(run.waitForError("Status: \"The firmware in the unit does not match. Click to write it again.\""),
                 qPrintable(run.error));
        QVERIFY2(!run.error.contains("SM_B: entered B6"), qPrintable(run.error));
        QCOMPARE(run.bus.flash("a"), flash);
        QCOMPARE(QDir(working).entryList(QDir::Files), QStringList{"firmware.bin"});
    }
};

QTEST_GUILESS_MAIN(tst_WorkingDirectory)
#include "tst_working_directory.moc"
