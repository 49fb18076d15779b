// The runner on Windows: dfu-util.exe's line ends, the working directory a child runs in and the arguments its narrow
// command line carries, and a child's tree that ends with its run and, but for a write, with the tool. A small console
// program with a narrow argv, as dfu-util.exe has, stands in for dfu-util (child_standin.cpp).
#include "dfu/command.h"
#include "dfu/dfu_util.h"
#include "dfu/output_log.h"
#include "dfu/run_failure.h"
#include "dfu/runner.h"
#include "file_io.h"
#include "process/cancellation.h"
#include "process/child_process.h"
#include "workdir/files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <vector>

#include <windows.h>

using file_io::write_file;

namespace {

const QString standin = QStringLiteral(QUORVEL_CHILD_STANDIN);

void use_standin(DFU::CmdID id, const QStringList& args = {})
{
    DFU::commands[id] = DFU::Command{standin, args};
}

// The processes a tree stand-in wrote into its file, held open so that their ids stay theirs; empty until the file
// is there.
std::vector<HANDLE> tree_processes(const QString& pidfile)
{
    QFile file(pidfile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::vector<HANDLE> processes;
    for (const QByteArray& id : file.readAll().simplified().split(' ')) {
        const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id.toULong());
        if (process)
            processes.push_back(process);
    }
    return processes;
}

// Whether every process has ended, waiting for each as long as a slow machine may take.
bool all_ended(const std::vector<HANDLE>& processes)
{
    bool ended = true;
    for (HANDLE process : processes) {
        ended = ::WaitForSingleObject(process, 60000) == WAIT_OBJECT_0 && ended;
        ::CloseHandle(process);
    }
    return ended;
}

// Runs a command without a limit on a thread of its own, whose cancel check reads stop.
class RunThread : public QThread
{
public:
    RunThread(std::atomic<bool>& stop_, QStringList extra_)
        : stop(stop_)
        , extra(std::move(extra_))
    { }
    DFU::Result result;

protected:
    void run() override
    {
        DFU::set_cancel_check([this] { return stop.load(); });
        result = DFU::run_command(DFU::CmdID::setup_prepared_config, extra, DFU::RunLimits{});
        DFU::set_cancel_check({});
    }

private:
    std::atomic<bool>& stop;
    QStringList extra;
};

} // namespace

class tst_RunnerWindows : public QObject
{
    Q_OBJECT

private slots:
    void output_keeps_its_line_ends();
    void execution_test_data();
    void execution_test();
    void exit_code();
    void child_runs_in_the_working_directory();
    void arguments_the_command_line_cannot_carry_data();
    void arguments_the_command_line_cannot_carry();
    void cancelled_run_ends_its_tree();
    void killed_tool_data();
    void killed_tool();

private:
    QTemporaryDir dir;
};

void tst_RunnerWindows::output_keeps_its_line_ends()
{
    const QString file = dir.filePath("lines.txt");
    QVERIFY(
        write_file(file, "Opening DFU capable USB device...\nDownload\t[===  ]  60%  6144 bytes\rDownload done.\n"));
    use_standin(DFU::CmdID::setup_prepared_config);
    const DFU::Result result = DFU::run_command(DFU::CmdID::setup_prepared_config, {"cat", file});
    QCOMPARE(result.code, 0);
    // what the program printed, as it printed it
    QCOMPARE(
        result.text,
        QStringLiteral("Opening DFU capable USB device...\r\nDownload\t[===  ]  60%  6144 bytes\rDownload done.\r\n"));
    QCOMPARE(DFU::output_lines(result.text), (QStringList{"Opening DFU capable USB device...", "Download done."}));
}

void tst_RunnerWindows::execution_test_data()
{
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<bool>("passes");
    const QByteArray banner = DFU::dfu_util::expected_output_of_execution_test.toUtf8();
    QTest::newRow("the banner, its line ends the platform's") << banner << true;
    QTest::newRow("a word more") << banner + "x\n" << false;
    QTest::newRow("a line less") << banner.left(banner.size() - 1) << false;
    QTest::newRow("nothing") << QByteArray() << false;
}

void tst_RunnerWindows::execution_test()
{
    QFETCH(QByteArray, printed);
    QFETCH(bool, passes);
    const QString file = dir.filePath("banner.txt");
    QFile::remove(file);
    QVERIFY(write_file(file, printed));
    use_standin(DFU::CmdID::version, {"cat", file});
    QCOMPARE(DFU::dfu_util::execution_test(), passes);
}

void tst_RunnerWindows::exit_code()
{
    use_standin(DFU::CmdID::setup_prepared_config);
    QCOMPARE(DFU::run_command(DFU::CmdID::setup_prepared_config, {"exit", "3"}).code, 3);
    QCOMPARE(DFU::run_command(DFU::CmdID::setup_prepared_config, {"exit", "0"}).code, 0);
}

// A file of the working directory reaches the child by its name alone, which any code page carries
void tst_RunnerWindows::child_runs_in_the_working_directory()
{
    QVERIFY2(Files::external_dir.isValid(), qPrintable(Files::external_dir.errorString()));
    use_standin(DFU::CmdID::setup_prepared_config);
    const DFU::Result pwd = DFU::run_command(DFU::CmdID::setup_prepared_config, {"pwd"});
    QCOMPARE(pwd.code, 0);
    QCOMPARE(QDir::fromNativeSeparators(pwd.text).toLower(), Files::external_dir.path().toLower());

    const QString path = Files::path_of(Files::uploaded_OTP_bin);
    QCOMPARE(Files::child_path(path), Files::uploaded_OTP_fileName_bin);
    // a path elsewhere stays whole
    QCOMPARE(Files::child_path(dir.filePath("x.bin")), dir.filePath("x.bin"));
    QVERIFY(write_file(path, "read by its name\n"));
    const DFU::Result cat = DFU::run_command(DFU::CmdID::setup_prepared_config, {"cat", Files::child_path(path)});
    QVERIFY(QFile::remove(path));
    QCOMPARE(cat.code, 0);
    QCOMPARE(cat.text, QStringLiteral("read by its name\r\n"));
}

void tst_RunnerWindows::arguments_the_command_line_cannot_carry_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("Polish letters") << QStringLiteral("\u0141\u00f3d\u017a");
    QTest::newRow("Chinese letters") << QStringLiteral("\u7528\u6237");
}

// A path with letters outside the system's code page would reach dfu-util.exe with "?" in their place: the run is not
// started, and says why
void tst_RunnerWindows::arguments_the_command_line_cannot_carry()
{
    QFETCH(QString, name);
    const std::wstring wide = name.toStdWString();
    BOOL lossy = FALSE;
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                          nullptr, &lossy);
    if (!lossy)
        QSKIP("this system's code page holds these letters");
    const QString path = dir.filePath(name + "/uploaded_OTP.bin");
    QCOMPARE(DFU::uncarried_argument({"-U", path}), path);
    QCOMPARE(DFU::uncarried_argument({"-U", "uploaded_OTP.bin", QString()}), QString());

    use_standin(DFU::CmdID::setup_prepared_config);
    const DFU::Result result = DFU::run_command(DFU::CmdID::setup_prepared_config, {"cat", path});
    QCOMPARE(result.code, -1);
    QVERIFY(result.not_started);
    QVERIFY(result.not_carried);
    QCOMPARE(DFU::classify_run(result), DFU::RunFailure::not_carried);
}

void tst_RunnerWindows::cancelled_run_ends_its_tree()
{
    const QString pidfile = dir.filePath("cancelled.pids");
    use_standin(DFU::CmdID::setup_prepared_config);
    std::atomic<bool> stop{false};
    RunThread run(stop, {"tree", pidfile});
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidfile), 60000);
    const std::vector<HANDLE> processes = tree_processes(pidfile);
    QCOMPARE(processes.size(), size_t(2));
    stop = true;
    QVERIFY(run.wait(60000));
    QCOMPARE(run.result.code, -1);
    QCOMPARE(run.result.text, QStringLiteral("started\r\n"));
    QVERIFY(all_ended(processes));
}

void tst_RunnerWindows::killed_tool_data()
{
    QTest::addColumn<bool>("write");
    QTest::newRow("a reading run ends with it") << false;
    QTest::newRow("a write outlives it") << true;
}

// The job the child runs in ends it when the tool ends in any way, here as a crash ends it; the job a write runs in
// does not, since a write cut short would leave the unit half written.
void tst_RunnerWindows::killed_tool()
{
    QFETCH(bool, write);
    const QString pidfile = dir.filePath(write ? "write.pids" : "killed.pids");
    QStringList arguments{standin, "tree", pidfile};
    if (write)
        arguments.prepend("--write");
    QProcess tool;
    tool.start(QStringLiteral(QUORVEL_RUNNER_HOST), arguments);
    QVERIFY(tool.waitForStarted(60000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidfile), 60000);
    const std::vector<HANDLE> processes = tree_processes(pidfile);
    QCOMPARE(processes.size(), size_t(2));
    tool.kill();
    QVERIFY(tool.waitForFinished(60000));
    if (!write) {
        QVERIFY(all_ended(processes));
        return;
    }
    // a job that ends its processes with its last handle has ended them by the time the tool is gone
    bool running = true;
    for (HANDLE process : processes)
        running = ::WaitForSingleObject(process, 1000) == WAIT_TIMEOUT && running;
    for (HANDLE process : processes)
        ::TerminateProcess(process, 1);
    QVERIFY(all_ended(processes));
    QVERIFY(running);
}

QTEST_GUILESS_MAIN(tst_RunnerWindows)
#include "tst_runner_windows.moc"
