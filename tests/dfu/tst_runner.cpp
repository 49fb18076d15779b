#include "command_table.h"
#include "dfu/cannot_open.h"
#include "dfu/command.h"
#include "dfu/dfu_util.h"
#include "dfu/output_log.h"
#include "dfu/runner.h"
#include "dfu_util_stand_in.h"
#include "process/kept_output.h"
#include "process/progress_sink.h"
#include "test_support.h"
#include "waits.h"
#include "workdir/files.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;

// Lets a CmdID travel through the QVariant-based columns of QTest::addColumn and QFETCH; without
// it the data tables keyed by command would not compile.
Q_DECLARE_METATYPE(DFU::CmdID)

namespace {

// Qt's debug notation of a string list, as the start and exit lines show it.
QString quoted_list(const QStringList& items)
{
    // Items are joined without escaping: {"-d", "0483"} gives ("-d", "0483") and an empty list
    // gives (). Qt's notation escapes quotes and backslashes, so an argument holding one of these
    // would not match here.
    QStringList quoted;
    for (const QString& item : items)
        quoted << "\"" + item + "\"";
    return "(" + quoted.join(", ") + ")";
}

// A script body that prints each argument it received on a line of its own. The quoted "$@" keeps
// an argument with spaces whole and an empty one present, so the output shows exactly how the
// arguments were split. An argument with a line feed in it would look like two.
const QByteArray print_arguments = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";

} // namespace

class tst_Runner : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void command_table();
    void missing_entry_is_default();
    void command_lines_data();
    void command_lines();
    void exits_data();
    void exits();
    void child_environment_and_directory_data();
    void child_environment_and_directory();
    void program_that_cannot_start_data();
    void program_that_cannot_start();
    void program_that_cannot_start_is_told_once_per_change();
    void outlasting_the_first_wait_data();
    void outlasting_the_first_wait();
    void execution_test_data();
    void execution_test();
    void execution_test_of_embedded_dfu_util();
    void standard_error_data();
    void standard_error();
    void unchanged_listing_complaint_logged_once();
    void open_failure_warning_data();
    void open_failure_warning();
    void kept_output_data();
    void kept_output();
    void output_of_any_length_is_kept_bounded_data();
    void output_of_any_length_is_kept_bounded();
    void progress_is_followed_through_what_is_left_out();
    void output_lines_data();
    void output_lines();
    void banner_is_not_logged_at_every_retry();

private:
    // The whole table is kept, not single entries, because a test may remove an entry and a run
    // may add one.
    QMap<DFU::CmdID, DFU::Command> saved_commands;
    QByteArray saved_path_env;
};

// Clearing Command::path makes a bare program name go through the search path, so each test starts
// from that state and has to opt in to a directory of its own.
void tst_Runner::init()
{
    saved_commands = DFU::commands;
    saved_path_env = qgetenv("PATH");
    DFU::Command::path.clear();
}

// Runs after a failed test too. QCOMPARE and QVERIFY leave the test function at the first failure,
// so restoring here, and not at the end of each test, keeps one failure from spilling into the
// next test.
void tst_Runner::cleanup()
{
    DFU::commands = saved_commands;
    DFU::Command::path.clear();
    qputenv("PATH", saved_path_env);
}

// The one place that spells the table out: every other test takes its command lines from DFU::commands.
void tst_Runner::command_table()
{
    const QStringList table = {
        "dfu-util(-V)",
        "dfu-util(-d,0483,-l)",
        "dfu-util(-d,0483,-a,2,-s,0x1FFF7800:512,-U)",
        "dfu-util(-d,0483,-a,0,-s,0x08000000:2048,-U)",
        "dfu-util(-d,0483,-a,0)",
        "dfu-util(-d,0483,-a,0,-s,0x08000000:leave,-D)",
        "dfu-util()",
    };
    QStringList actual;
    for (const DFU::CmdID id : DFU::commands.keys())
        actual << QString(DFU::commands.value(id));
    QCOMPARE(actual, table);
    QCOMPARE(DFU::commands.firstKey(), DFU::CmdID::version);
    QCOMPARE(DFU::commands.lastKey(), DFU::CmdID::setup_prepared_config);
    QCOMPARE(QString(DFU::Command()), QString("dfu-util()"));
    QCOMPARE(QString(DFU::Command{"/opt/sim.sh", {"-x", "1"}}), QString("/opt/sim.sh(-x,1)"));
}

void tst_Runner::missing_entry_is_default()
{
    DFU::commands.remove(DFU::CmdID::upload_FW);
    const DfuUtilStandIn stand_in(print_arguments);

    const DFU::Result result = DFU::run_command(DFU::CmdID::upload_FW, {"tail"});
    QCOMPARE(result.code, 0);
    QCOMPARE(result.text, QString("tail\n"));
    // the run only read the table: the worker thread runs commands while the main thread may read it
    QVERIFY(!DFU::commands.contains(DFU::CmdID::upload_FW));
}

void tst_Runner::command_lines_data()
{
    QTest::addColumn<DFU::CmdID>("id");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("through_path");

    const QString target = "/tmp/target file.bin";
    struct Row
    {
        const char* name;
        DFU::CmdID id;
        QStringList extra;
    };
    // The entry's arguments, then the caller's, each passed as one argument however it reads.
    const std::vector<Row> rows = {
        {"version", DFU::CmdID::version, {}},
        {"list", DFU::CmdID::list, {}},
        {"upload_OTP", DFU::CmdID::upload_OTP, {target}},
        {"upload_FW_info", DFU::CmdID::upload_FW_info, {target}},
        {"upload_FW", DFU::CmdID::upload_FW, {"-s", "0x08000000:98304", "-U", target}},
        {"download_FW", DFU::CmdID::download_FW, {target}},
        {"setup_prepared_config", DFU::CmdID::setup_prepared_config, {"--config", "two words", ""}},
    };
    for (const Row& row : rows) {
        const QStringList arguments = command_table::args(row.id) + row.extra;
        QTest::addRow("%s, Command::path set", row.name) << row.id << row.extra << arguments << true;
        QTest::addRow("%s, search path", row.name) << row.id << row.extra << arguments << false;
    }
}

void tst_Runner::command_lines()
{
    QFETCH(DFU::CmdID, id);
    QFETCH(QStringList, extra);
    QFETCH(QStringList, arguments);
    QFETCH(bool, through_path);

    QTemporaryDir dir;
    QVERIFY(!write_script(dir.path(), "dfu-util", print_arguments).isEmpty());
    QString program;
    if (through_path) {
        // With a directory set, the program is started, and logged, by its full path; through the
        // search path the log shows the bare name. The variable program holds the form expected in
        // the start line.
        DFU::Command::path = dir.path();
        program = dir.path() + "/dfu-util";
    } else {
        // Ahead of any installed dfu-util.
        qputenv("PATH", QFile::encodeName(dir.path()) + ":" + saved_path_env);
        program = "dfu-util";
    }

    LogCapture log;
    const DFU::Result result = DFU::run_command(id, extra);
    QCOMPARE(result.code, 0);
    // The output ends with a line feed, so split yields one empty piece after it, which takeLast
    // removes. For the arguments "--config", "two words" and "" the pieces are these three plus
    // that last empty one, so the empty argument survives the removal.
    QStringList printed = result.text.split('\n');
    QCOMPARE(printed.takeLast(), QString());
    QCOMPARE(printed, arguments);

    // At the default verbosity the poll leaves no trace; every other command logs its start, and a
    // successful run nothing more.
    const QString start_line = "Start  \"" + program + "\" " + quoted_list(arguments);
    if (id == DFU::CmdID::list) {
        QVERIFY2(log.messages().empty(), qPrintable(log.texts().join('\n')));
    } else {
        QCOMPARE(log.texts(), QStringList{start_line});
        QCOMPARE(log.messages().front().type, QtInfoMsg);
    }
}

void tst_Runner::exits_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("exit_lines");

    // A template with two places: the data rows fill in the exit code, the test fills in the
    // program. The two-argument arg replaces both markers in one pass, so passing "%1" for the
    // first leaves that marker standing: arg("%1", "74") gives Exit with 74 from "%1" ("-V")
    // returned. The path cannot be known here, since the temporary directory is created only when
    // the row runs.
    const QString exit_line = "Exit with %2 from \"%1\" (\"-V\") returned";
    QTest::newRow("success") << QByteArray("printf 'fine\\n'\n") << 0 << "fine\n" << QStringList();
    QTest::newRow("exit code 1, full output")
        << QByteArray("printf 'first\\n'\nprintf 'second\\n'\nexit 1\n") << 1 << "first\nsecond\n"
        << QStringList{exit_line.arg("%1", "1") + ":", "    first", "    second"};
    // The captured text stops at the first NUL: of "abc", NUL, "def" only "abc" is left, in the
    // result as well as in the log.
    QTest::newRow("NUL ends the output") << QByteArray("printf 'abc\\000def\\n'\nexit 74\n") << 74 << "abc"
                                         << QStringList{exit_line.arg("%1", "74") + ":", "    abc"};
    QTest::newRow("NUL in a successful output") << QByteArray("printf 'x\\000y'\n") << 0 << "x" << QStringList();
    // The script writes the bytes in octal, and the expected literal gives the same bytes in
    // hexadecimal: \303\274 is c3 bc. The literal is broken before the "e" because a hexadecimal
    // escape takes every hex digit that follows, so \x9fe would be read as one value.
    QTest::newRow("UTF-8 output") << QByteArray("printf 'Gr\\303\\274\\303\\237e\\n'\n") << 0
                                  << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                       "e\n")
                                  << QStringList();
    // The shell sends the signal to itself. A program ended by a signal has no exit code of its
    // own and is reported as -1, yet what it printed before is kept and logged.
    QTest::newRow("crash") << QByteArray("printf 'partial\\n'\nkill -SEGV $$\n") << -1 << "partial\n"
                           << QStringList{exit_line.arg("%1", "-1") + ":", "    partial"};
    // Without any output the exit line ends in ": nothing" and no indented lines follow.
    QTest::newRow("killed") << QByteArray("kill -KILL $$\n") << -1 << ""
                            << QStringList{exit_line.arg("%1", "-1") + ": nothing"};
}

void tst_Runner::exits()
{
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QStringList, exit_lines);

    const DfuUtilStandIn stand_in(body);

    LogCapture log;
    const DFU::Result result = DFU::run_command(DFU::CmdID::version, {});
    QCOMPARE(result.code, code);
    QCOMPARE(result.text, text);
    QVERIFY(!result.output_cut);

    QStringList expected{"Start  \"" + stand_in.program + "\" (\"-V\")"};
    for (const QString& line : exit_lines)
        expected << QString(line).replace("%1", stand_in.program);
    QCOMPARE(log.texts(), expected);
}

// What steers the loader in the tool's environment never reaches the child; only what is named for the child does,
// when it names no directory relative to the current one. The child runs in the working directory.
void tst_Runner::child_environment_and_directory_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("library_path");
    QTest::addColumn<QString>("preload");
    QTest::addColumn<QString>("warning");

    QTest::newRow("the user's loader variables")
        << QStringList{"LD_LIBRARY_PATH=/opt/lib::", "LD_PRELOAD=/opt/hook.so", "LD_AUDIT=/opt/audit.so",
                       "DYLD_INSERT_LIBRARIES=/opt/hook.dylib"}
        << "unset"
        << "unset" << QString();
    QTest::newRow("named for the child") << QStringList{"LD_LIBRARY_PATH=.",
                                                        "QUORVEL_CHILD_LD_LIBRARY_PATH=/opt/vunit:/opt/more",
                                                        "QUORVEL_CHILD_LD_PRELOAD=/opt/hook.so"}
                                         << "/opt/vunit:/opt/more"
                                         << "/opt/hook.so" << QString();
    QTest::newRow("an empty element: the current directory")
        << QStringList{"QUORVEL_CHILD_LD_LIBRARY_PATH=/opt/vunit:"} << "unset"
        << "unset"
        << "QUORVEL_CHILD_LD_LIBRARY_PATH \"/opt/vunit:\" is not a list of absolute paths: the child gets no "
           "LD_LIBRARY_PATH";
    QTest::newRow("a relative preload")
        << QStringList{"QUORVEL_CHILD_LD_PRELOAD=/opt/hook.so lib/other.so"} << "unset"
        << "unset"
        << "QUORVEL_CHILD_LD_PRELOAD \"/opt/hook.so lib/other.so\" is not a list of absolute paths: the child gets "
           "no LD_PRELOAD";
}

void tst_Runner::child_environment_and_directory()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, library_path);
    QFETCH(QString, preload);
    QFETCH(QString, warning);
    QVERIFY(Files::external_dir.isValid());

    // the stand-in reports, it does not load: the preloads named need not exist
    const DfuUtilStandIn stand_in("printf '%s\\n' \"${LD_LIBRARY_PATH-unset}\" \"${LD_PRELOAD-unset}\" "
                                  "\"${LD_AUDIT-unset}${DYLD_INSERT_LIBRARIES-}${QUORVEL_CHILD_LD_PRELOAD-}\" "
                                  "\"$(pwd -P)\"\n");
    QStringList names;
    for (const QString& entry : environment) {
        const QString name = entry.section('=', 0, 0);
        names << name;
        qputenv(name.toLatin1(), entry.section('=', 1).toLocal8Bit());
    }
    // whatever the current directory of the tool
    const QString started_in = QDir::currentPath();
    QDir::setCurrent(stand_in.dir.path());
    LogCapture log;
    const DFU::Result result = DFU::run_command(DFU::CmdID::version, {});
    QDir::setCurrent(started_in);
    for (const QString& name : names)
        qunsetenv(name.toLatin1());

    QCOMPARE(result.code, 0);
    QCOMPARE(result.text.split('\n'),
             (QStringList{library_path, preload, "unset", Files::child_directory(), QString()}));
    QCOMPARE(Files::child_directory(), Files::external_dir.path());
    if (!warning.isEmpty())
        QVERIFY2(log.texts().contains(warning), qPrintable(log.texts().join('\n')));
}

// Three ways for a start to fail: no such file, a file without execute permission, and a directory
// bearing the program's name.
void tst_Runner::program_that_cannot_start_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("not executable") << "not executable";
    QTest::newRow("a directory") << "directory";
}

void tst_Runner::program_that_cannot_start()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString program = dir.path() + "/dfu-util";
    if (kind == "not executable")
        QVERIFY(write_file(program, "#!/bin/sh\nprintf 'should not run\\n'\n"));
    else if (kind == "directory")
        QVERIFY(QDir(dir.path()).mkdir("dfu-util"));
    DFU::Command::path = dir.path();

    // Qt's own words for the failure are the reason the log gives (for a child given an environment of its own).
    QProcess probe;
    probe.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    probe.start(program, {"-V"});
    QVERIFY(!probe.waitForStarted());
    const QString reason = probe.errorString();

    LogCapture log;
    const DFU::Result result = DFU::run_command(DFU::CmdID::version, {});
    QCOMPARE(result.code, -1);
    QCOMPARE(result.text, QString());
    QCOMPARE(log.texts(), (QStringList{"Start  \"" + program + "\" (\"-V\")",
                                       "Could not start \"" + program + "\" because: \"" + reason + "\""}));
    QCOMPARE(log.messages().back().type, QtInfoMsg);
}

// The worker lists every second: a program that cannot start is told once, not at every poll, and told again once
// it has run in between.
void tst_Runner::program_that_cannot_start_is_told_once_per_change()
{
    // The directory is empty at first, so the first three polls fail for a missing program. The
    // log is not cleared in between, so the counts below add up: 1, then 2 once the reason
    // changes, then 3 after a run that worked.
    QTemporaryDir dir;
    DFU::Command::path = dir.path();
    LogCapture log;
    for (int poll = 0; poll < 3; ++poll)
        QCOMPARE(DFU::run_command(DFU::CmdID::list, {}).code, -1);
    QCOMPARE(log.containing("Could not start").size(), 1);
    // the same program, failing for another reason
    QVERIFY(QDir(dir.path()).mkdir("dfu-util"));
    // A directory now stands where the program should be, which changes the reason. The first of
    // these two polls is logged, the second is not.
    for (int poll = 0; poll < 2; ++poll)
        QCOMPARE(DFU::run_command(DFU::CmdID::list, {}).code, -1);
    QCOMPARE(log.containing("Could not start").size(), 2);
    // The directory has to go before the script can be written under the same name.
    QVERIFY(QDir(dir.path()).rmdir("dfu-util"));
    write_script(dir.path(), "dfu-util", "exit 0\n");
    // This run that does start is what makes the next failure news. Without it the missing program
    // could not be told apart from a failure that had simply gone on.
    QCOMPARE(DFU::run_command(DFU::CmdID::list, {}).code, 0);
    QVERIFY(QFile::remove(dir.path() + "/dfu-util"));
    for (int poll = 0; poll < 2; ++poll)
        QCOMPARE(DFU::run_command(DFU::CmdID::list, {}).code, -1);
    QCOMPARE(log.containing("Could not start").size(), 3);
}

void tst_Runner::outlasting_the_first_wait_data()
{
    QTest::addColumn<int>("quiet_ms");
    QTest::addColumn<QString>("told");

    // a run without a limit of its own: the simulator's set-up
    QTest::newRow("no limit") << 0 << "will wait again, forever";
    // as the write is: ended only once it prints nothing for that long (far longer than the second the program is
    // silent, also on a loaded machine)
    QTest::newRow("a limit on its silence")
        << 30000 << "will wait again, as long as it prints something at least every 30 s";
}

void tst_Runner::outlasting_the_first_wait()
{
    QFETCH(int, quiet_ms);
    QFETCH(QString, told);

    const DfuUtilStandIn stand_in("printf 'early\\n'\nsleep 1\nprintf 'late\\n'\nexit 2\n");
    Timing::Durations waits;
    waits.run_first_wait_ms = 300;
    const ScopedDurations late_after(waits);

    LogCapture log;
    DFU::RunLimits limits;
    limits.quiet_ms = quiet_ms;
    const DFU::Result result = DFU::run_command(DFU::CmdID::setup_prepared_config, {}, limits);
    QCOMPARE(result.code, 2);
    QCOMPARE(result.text, QString("early\nlate\n"));
    QCOMPARE(log.texts(),
             (QStringList{"Start  \"" + stand_in.program + "\" ()",
                          "waitForFinished(): Process did not finish in time, exit status: QProcess::NormalExit and "
                          "output:",
                          "    early", told, "Exit with 2 from \"" + stand_in.program + "\" () returned:", "    early",
                          "    late"}));
}

void tst_Runner::execution_test_data()
{
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QString>("result_line");

    // Taken from the same constant that execution_test compares with, so the rows remain valid
    // when the bundled version changes.
    const QByteArray banner = DFU::dfu_util::expected_output_of_execution_test.toUtf8();
    QString crlf_banner = DFU::dfu_util::expected_output_of_execution_test;
    crlf_banner.replace("\n", "\r\n");

    QTest::newRow("expected banner") << banner << 0 << true
                                     << "Result of execution test: status was ok and output: as expected";
    // The right text is not enough; the exit code has to be 0 as well, and the result line reports
    // the two findings separately.
    QTest::newRow("expected banner, exit code 1")
        << banner << 1 << false << "Result of execution test: status was bad and output: as expected";
    QTest::newRow("other version") << QByteArray("dfu-util 0.9\n\n") << 0 << false
                                   << "Result of execution test: status was ok and output:";
    // The comparison is exact, down to the last line feed. An empty result_line in a row stands
    // for the plain "status was ok and output:" line, which the test fills in.
    QTest::newRow("banner without its last newline") << banner.chopped(1) << 0 << false << "";
    // Only a Windows build drops carriage returns before comparing.
    QTest::newRow("carriage returns") << crlf_banner.toUtf8() << 0 << false << "";
    QTest::newRow("nothing printed") << QByteArray() << 0 << false
                                     << "Result of execution test: status was ok and output: nothing";
}

void tst_Runner::execution_test()
{
    QFETCH(QByteArray, printed);
    QFETCH(int, exit_code);
    QFETCH(bool, passes);
    QFETCH(QString, result_line);

    const DfuUtilStandIn stand_in(QByteArray("cat \"${0%/*}/banner.txt\"\nexit ") + QByteArray::number(exit_code) +
                                  "\n");
    QVERIFY(write_file(stand_in.file("banner.txt"), printed));

    LogCapture log;
    QCOMPARE(DFU::dfu_util::execution_test(), passes);
    const QStringList lines = log.containing("Result of execution test:");
    QCOMPARE(lines.size(), 1);
    if (!result_line.isEmpty())
        QCOMPARE(lines.front(), result_line);
    else
        QCOMPARE(lines.front(), QString("Result of execution test: status was ok and output:"));
    // An output that is not the banner follows as lines, its first line the first line printed: a banner in it is
    // shown too.
    if (lines.front().endsWith(':')) {
        const QStringList texts = log.texts();
        const int header = texts.indexOf(lines.front());
        QVERIFY(header + 1 < texts.size());
        QCOMPARE(texts[header + 1], "    " + QString::fromUtf8(printed).section('\n', 0, 0).remove('\r'));
    }
}

void tst_Runner::execution_test_of_embedded_dfu_util()
{
    // The directory is fixed at compile time by a macro. It may not have been filled in a given
    // build, so a missing program skips the test and does not fail it.
    const QString embedded = QStringLiteral(QUORVEL_EMBED_DIR);
    if (!QFile::exists(embedded + "/dfu-util"))
        QSKIP("the embedded dfu-util has not been prepared");
    DFU::Command::path = embedded;
    LogCapture log;
    QVERIFY(DFU::dfu_util::execution_test());
    QCOMPARE(log.containing("Result of execution test:"),
             QStringList{"Result of execution test: status was ok and output: as expected"});
    // Checks the form of the expected text itself: program name, a version of two numbers and an
    // empty line, as in "dfu-util 0.11\n\n". Together with the check below it would catch a
    // constant that was cut short or lost its closing blank line.
    QVERIFY(QRegularExpression("^dfu-util \\d+\\.\\d+\n\n")
                .match(DFU::dfu_util::expected_output_of_execution_test)
                .hasMatch());
    QVERIFY(DFU::dfu_util::expected_output_of_execution_test.endsWith("\n\n"));
}

// In each row, text is what must come back from standard output. An empty error_line means that no
// "wrote to standard error" header may appear at all, and warns says whether a warning about a
// unit that cannot be opened is due.
void tst_Runner::standard_error_data()
{
    QTest::addColumn<DFU::CmdID>("id");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error_line");
    QTest::addColumn<bool>("warns");

    QTest::newRow("nothing on standard error") << DFU::CmdID::version << QByteArray("printf 'out\\n'\n") << "out\n"
                                               << "" << false;
    // The script alternates between the channels, and the two lines of standard output must still
    // come back joined, with nothing of "oops" among them.
    QTest::newRow("both channels") << DFU::CmdID::version
                                   << QByteArray("printf 'out\\n'\nprintf 'oops\\n' >&2\nprintf 'more\\n'\n")
                                   << "out\nmore\n"
                                   << "oops" << false;
    QTest::newRow("failing upload") << DFU::CmdID::upload_OTP
                                    << QByteArray("printf 'dfu-util: Cannot open file x for writing\\n' >&2\nexit 73\n")
                                    << ""
                                    << "dfu-util: Cannot open file x for writing" << false;
    QTest::newRow("listing with a unit that cannot be opened")
        << DFU::CmdID::list
        << QByteArray(
               "printf 'dfu-util 0.11\\n\\n'\n"
               "printf 'dfu-util: Cannot open DFU device 0483:df11 found on devnum 9 (LIBUSB_ERROR_ACCESS)\\n' >&2\n")
        << "dfu-util 0.11\n\n"
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 9 (LIBUSB_ERROR_ACCESS)" << true;
    // Known warnings about what is as it should be go to the debug level, the rest as before.
    QTest::newRow("write of a raw image")
        << DFU::CmdID::download_FW
        << QByteArray("printf 'Download done.\\n'\n"
                      "printf 'dfu-util: Warning: Invalid DFU suffix signature\\n' >&2\n"
                      "printf 'dfu-util: A valid DFU suffix will be required in a future dfu-util release\\n' >&2\n")
        << "Download done.\n"
        << "" << false;
    // The harmless warning stands before and after the real complaint, so the filter has to pick
    // single lines: three are written and just the middle one reaches the info level. The shell
    // strings are in double quotes because the text itself contains single ones.
    QTest::newRow("flash layout's type letters, and a real complaint")
        << DFU::CmdID::upload_OTP
        << QByteArray("printf \"dfu-util: Non-valid multiplier ' ', assuming bytes\\n\" >&2\n"
                      "printf 'dfu-util: Cannot open file x for writing\\n' >&2\n"
                      "printf \"dfu-util: Non-valid multiplier ' ', assuming bytes\\n\" >&2\nexit 73\n")
        << ""
        << "dfu-util: Cannot open file x for writing" << false;
    // Only the listing tells whether a unit is present at all.
    QTest::newRow("same words from another command")
        << DFU::CmdID::upload_FW_info
        << QByteArray(
               "printf 'dfu-util: Cannot open DFU device 0483:df11 found on devnum 9 (LIBUSB_ERROR_ACCESS)\\n' >&2\n"
               "exit 74\n")
        << ""
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 9 (LIBUSB_ERROR_ACCESS)" << false;
}

void tst_Runner::standard_error()
{
    QFETCH(DFU::CmdID, id);
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QFETCH(QString, error_line);
    QFETCH(bool, warns);

    const DfuUtilStandIn stand_in(body);

    LogCapture log;
    const DFU::Result result = DFU::run_command(id, {});
    QCOMPARE(result.text, text);

    // the header, then what was written, as lines
    const QStringList infos = log.texts_of(QtInfoMsg);
    const QStringList headers = infos.filter("wrote to standard error");
    if (error_line.isEmpty()) {
        QVERIFY(headers.isEmpty());
    } else {
        QCOMPARE(headers, QStringList{"\"" + stand_in.program + "\" wrote to standard error:"});
        const int at = infos.indexOf(headers.front());
        QCOMPARE(infos.mid(at + 1).filter(QRegularExpression("^    ")), QStringList{"    " + error_line});
    }
    // whatever was left out of the info line is at the debug level, word for word
    QString debug_lines;
    for (const QString& line : log.texts_of(QtDebugMsg))
        debug_lines += line;
    for (const QString& warning :
         {QStringLiteral("Invalid DFU suffix signature"), QStringLiteral("A valid DFU suffix will be required"),
          QStringLiteral("Non-valid multiplier")}) {
        if (body.contains(warning.toUtf8())) {
            QVERIFY2(debug_lines.contains(warning), qPrintable(debug_lines));
            QVERIFY(!infos.join(' ').contains(warning));
        }
    }
    const QStringList warnings = log.texts_of(QtWarningMsg);
    if (warns) {
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.front().contains("cannot be opened"));
        QVERIFY(warnings.front().contains("0483:df11 (devnum 9)"));
        QVERIFY(warnings.front().contains(DFU::dfu_util::udev_rule_name));
    } else {
        QVERIFY(warnings.isEmpty());
    }
}

void tst_Runner::unchanged_listing_complaint_logged_once()
{
    const DfuUtilStandIn stand_in("cat \"${0%/*}/complaint\" >&2\n");
    QVERIFY(write_file(stand_in.file("complaint"), "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 "
                                                   "(LIBUSB_ERROR_ACCESS)\n"));

    LogCapture log;
    for (int poll = 0; poll < 3; ++poll)
        DFU::run_command(DFU::CmdID::list, {});
    QCOMPARE(log.containing("wrote to standard error").size(), 1);
    QCOMPARE(log.texts_of(QtWarningMsg).size(), 1);

    // Unplugged, then plugged in again: the complaint is news once more.
    QVERIFY(write_file(stand_in.file("complaint"), ""));
    DFU::run_command(DFU::CmdID::list, {});
    QVERIFY(write_file(stand_in.file("complaint"), "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 "
                                                   "(LIBUSB_ERROR_ACCESS)\n"));
    DFU::run_command(DFU::CmdID::list, {});
    QCOMPARE(log.containing("wrote to standard error").size(), 2);
    QCOMPARE(log.texts_of(QtWarningMsg).size(), 2);

    // Other commands report every time.
    log.clear();
    DFU::run_command(DFU::CmdID::version, {});
    DFU::run_command(DFU::CmdID::version, {});
    QCOMPARE(log.containing("wrote to standard error").size(), 2);
}

void tst_Runner::open_failure_warning_data()
{
    QTest::addColumn<QString>("standard_error");
    QTest::addColumn<QString>("warning");
    // Starts with a space because it is appended directly after the full stop of the warning. The
    // rule's name and directory are spelled out, so a change of either in the program shows up
    // here.
    const QString advice = QStringLiteral(
        " If no other program is using it, the user may not be allowed to open it: install the udev rule "
        "70-quorvel-upgrade.rules (the package puts it into /usr/lib/udev/rules.d), reload the udev rules and "
        "reconnect the unit.");

    QTest::newRow("nothing") << ""
                             << "";
    QTest::newRow("no device") << "dfu-util: No DFU capable USB device available\n"
                               << "";
    // Mentions a device that cannot be opened too, but without "DFU device" and an ID, so it must
    // not be taken for the complaint of interest.
    QTest::newRow("device opened, transfer failed") << "dfu-util: Cannot open device: LIBUSB_ERROR_IO\n"
                                                    << "";
    QTest::newRow("access denied")
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_ACCESS)\n"
        << "A DFU device is attached but cannot be opened: 0483:df11 (devnum 12), reason LIBUSB_ERROR_ACCESS." + advice;
    // Units and reasons are gathered into two separate lists, each in the order of the lines. One
    // denied unit is enough for the advice to follow, even though the other is merely busy.
    QTest::newRow("two units, two reasons")
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 4 (LIBUSB_ERROR_ACCESS)\n"
           "dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_BUSY)\n"
        << "A DFU device is attached but cannot be opened: 0483:df11 (devnum 4), 0483:df11 (devnum 7), reason "
           "LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_BUSY." +
               advice;
    // A udev rule helps only where the unit's access is denied.
    QTest::newRow("transfer error")
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 5 (LIBUSB_ERROR_IO)\n"
        << "A DFU device is attached but cannot be opened: 0483:df11 (devnum 5), reason LIBUSB_ERROR_IO.";
    QTest::newRow("busy")
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 6 (LIBUSB_ERROR_BUSY)\n"
        << "A DFU device is attached but cannot be opened: 0483:df11 (devnum 6), reason LIBUSB_ERROR_BUSY.";
    // dfu-util 0.9 gives neither the device number nor the reason; a missing rule is what it usually means.
    QTest::newRow("dfu-util 0.9") << "dfu-util: Cannot open DFU device 0483:df11\n"
                                  << "A DFU device is attached but cannot be opened: 0483:df11." + advice;
    // Two details in one row: a last line without a line feed still counts, and the ID is shown as
    // written, so DF11 keeps its capitals.
    QTest::newRow("dfu-util 0.9, two units, the last line unended")
        << "dfu-util: Cannot open DFU device 0483:df11\ndfu-util: Cannot open DFU device 0483:DF11"
        << "A DFU device is attached but cannot be opened: 0483:df11, 0483:DF11." + advice;
    // The text after the ID is neither the end of the line nor the "found on devnum" part, so the
    // line does not match. The last row of this table checks the same for a letter attached to the
    // ID.
    QTest::newRow("another line that starts the same") << "dfu-util: Cannot open DFU device 0483:df11 for upload\n"
                                                       << "";
    QTest::newRow("without the program's prefix")
        << "Cannot open DFU device 0483:df11 found on devnum 1 (LIBUSB_ERROR_ACCESS)"
        << "A DFU device is attached but cannot be opened: 0483:df11 (devnum 1), reason LIBUSB_ERROR_ACCESS." + advice;
    // Releases before 0.11 name neither the device number nor the reason.
    QTest::newRow("older wording") << "dfu-util: Cannot open DFU device 0483:df11\n"
                                   << "A DFU device is attached but cannot be opened: 0483:df11." + advice;
    // The first unit gives no reason, so only LIBUSB_ERROR_BUSY is listed. The advice still
    // follows, because a complaint without a reason may be a matter of access.
    QTest::newRow("both wordings")
        << "dfu-util: Cannot open DFU device 0483:df11\n"
           "dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_BUSY)\n"
        << "A DFU device is attached but cannot be opened: 0483:df11, 0483:df11 (devnum 7), reason LIBUSB_ERROR_BUSY." +
               advice;
    QTest::newRow("another device's words") << "dfu-util: Cannot open DFU device 0483:df11x\n"
                                            << "";
}

void tst_Runner::open_failure_warning()
{
    QFETCH(QString, standard_error);
    QFETCH(QString, warning);
    QCOMPARE(DFU::dfu_util::open_failure_warning(standard_error), warning);
}

void tst_Runner::kept_output_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("ends_at_nul");
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<qint64>("total");

    // head and tail of 4 bytes each
    QTest::newRow("nothing") << QList<QByteArray>{} << true << QByteArray() << qint64(0);
    // Exactly 4 + 4 bytes, the largest output that comes back unchanged and without a marker.
    QTest::newRow("all of it fits") << QList<QByteArray>{"abc", "def", "gh"} << true << QByteArray("abcdefgh")
                                    << qint64(8);
    // Of nine bytes the head takes "abcd", the tail "fghi", and "e" is counted as left out. The
    // head does not end in a line feed, so one is added to give the marker its own line; total
    // counts the nine bytes printed, not the added ones.
    QTest::newRow("one byte too many") << QList<QByteArray>{"abcdefghi"} << true
                                       << QByteArray("abcd\n[1 bytes left out]\nfghi") << qint64(9);
    // The borders of the pieces must not matter, nor may an empty piece: 26 letters less 8 kept
    // leave 18 out, as if they had come in one piece.
    QTest::newRow("pieces cut anywhere") << QList<QByteArray>{"ab", "cdefg", "", "hijklmnopq", "rs", "tuvwxyz"} << true
                                         << QByteArray("abcd\n[18 bytes left out]\nwxyz") << qint64(26);
    // The head "abc\n" already ends its line, so no further line feed is put before the marker. 4
    // + 10 + 4 bytes make 18, of which 10 are left out.
    QTest::newRow("a head that ends its line") << QList<QByteArray>{"abc\n", "0123456789", "wxyz"} << true
                                               << QByteArray("abc\n[10 bytes left out]\nwxyz") << qint64(18);
    // The NUL inside the second piece ends the output for good: neither "def" nor the later piece
    // is kept or counted, so total is 3. The length 5 is passed because a QByteArray built from a
    // plain literal would itself stop at the NUL.
    QTest::newRow("NUL ends the output") << QList<QByteArray>{"ab", QByteArray("c\0def", 5), "ghijklmn"} << true
                                         << QByteArray("abc") << qint64(3);
    // The NUL comes after the tail has begun to move on. Eleven bytes count, "abcdefghijk", so
    // "efg" is left out and the tail is "hijk"; the NUL itself is not part of the total.
    QTest::newRow("NUL after what is left out") << QList<QByteArray>{"abcdefghij", QByteArray("k\0", 2), "lmn"} << true
                                                << QByteArray("abcd\n[3 bytes left out]\nhijk") << qint64(11);
    QTest::newRow("NUL kept") << QList<QByteArray>{QByteArray("ab\0cd", 5)} << false << QByteArray("ab\0cd", 5)
                              << qint64(5);
}

void tst_Runner::kept_output()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, ends_at_nul);
    QFETCH(QByteArray, kept);
    QFETCH(qint64, total);

    DFU::KeptOutput output(ends_at_nul ? DFU::KeptOutput::Nul::ends_output : DFU::KeptOutput::Nul::is_kept, 4, 4);
    for (const QByteArray& piece : pieces)
        output.append(piece);
    QCOMPARE(output.bytes(), kept);
    QCOMPARE(output.total(), total);
    // With a head and a tail of 4, whatever exceeds 8 bytes is left out: a total of 26 gives 18, a
    // total of 3 gives 0 and not a negative number.
    QCOMPARE(output.left_out(), qMax<qint64>(0, total - 8));
}

void tst_Runner::output_of_any_length_is_kept_bounded_data()
{
    QTest::addColumn<bool>("on_standard_error");
    QTest::newRow("standard output") << false;
    QTest::newRow("standard error") << true;
}

// A stand-in that prints 200 MB: the run keeps the head and the tail of what it printed, and says how much it left
// out, so that what a run holds stays bounded whatever the child prints.
void tst_Runner::output_of_any_length_is_kept_bounded()
{
    QFETCH(bool, on_standard_error);
    const qint64 filler = 200 * 1000 * 1000;
    const QByteArray redirect = on_standard_error ? " >&2" : "";
    const DfuUtilStandIn stand_in(
        "{ printf 'the start\\n'; yes 'dfu-util: one more line of a child that never stops' | head -c " +
        QByteArray::number(filler) + "; printf 'the end\\n'; }" + redirect + "\nexit 74\n");

    LogCapture log;
    // Without the read's limit: 200 MB through a pipe takes seconds, on a loaded machine more than the limit
    const DFU::Result result = DFU::run_command(DFU::CmdID::upload_OTP, {"x"}, DFU::RunLimits{});
    QCOMPARE(result.code, 74);
    const QByteArray kept = (on_standard_error ? result.error_text : result.text).toUtf8();
    const QByteArray other = (on_standard_error ? result.text : result.error_text).toUtf8();
    QCOMPARE(result.output_cut, !on_standard_error);
    QVERIFY(other.isEmpty());

    const qint64 printed = filler + qstrlen("the start\n") + qstrlen("the end\n");
    const qint64 left_out = printed - DFU::KeptOutput::head_bytes_default - DFU::KeptOutput::tail_bytes_default;
    const QByteArray marker = "[" + QByteArray::number(left_out) + " bytes left out]\n";
    QVERIFY(kept.startsWith("the start\ndfu-util: one more line"));
    QVERIFY(kept.endsWith("the end\n"));
    QVERIFY(kept.right(200).contains("never stops\ndfu-util: one more line"));
    QVERIFY2(kept.contains("\n" + marker), kept.mid(DFU::KeptOutput::head_bytes_default - 10, 60).constData());
    // head and tail, the marker, and the line feed that puts the marker on its own line where the head ends inside one
    const int both = DFU::KeptOutput::head_bytes_default + DFU::KeptOutput::tail_bytes_default;
    QVERIFY2(kept.size() == both + marker.size() || kept.size() == both + marker.size() + 1,
             qPrintable(QString::number(kept.size())));

    const QStringList warnings = log.texts_of(QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings.front(), QStringLiteral("\"%1\" wrote %2 bytes to %3; %4 bytes in the middle were left out")
                                   .arg(stand_in.program)
                                   .arg(printed)
                                   .arg(on_standard_error ? "standard error" : "standard output")
                                   .arg(left_out));
    // the log shows at most its share of lines
    QVERIFY(log.texts().size() < DFU::most_output_lines + 10);
}

// The bars of a write are followed in every piece of output, also in the part that is not kept.
void tst_Runner::progress_is_followed_through_what_is_left_out()
{
    // each well beyond what is kept of the stream
    const QByteArray filler = "printf '\\n'\nyes 'Poll timeout 0 ms' | head -c 1000000\n";
    const DfuUtilStandIn stand_in(
        "printf '\\rDownload\\t[===            ]  10%%        10000 bytes'\n" + filler +
        "printf '\\rDownload\\t[=========      ]  60%%        60000 bytes'\n" + filler +
        "printf '\\rDownload\\t[===============] 100%%       100000 bytes\\nDownload done.\\n'\n");

    std::vector<int> heard;
    DFU::set_progress_sink([&](int percent) { heard.push_back(percent); });
    const DFU::Result result = DFU::run_command(DFU::CmdID::download_FW, {"x"});
    DFU::set_progress_sink({});
    QCOMPARE(result.code, 0);
    QVERIFY(result.output_cut);
    QVERIFY(!result.text.contains("60%"));
    QCOMPARE(QList<int>(heard.begin(), heard.end()), (QList<int>{10, 60, 99, 100}));
}

void tst_Runner::output_lines_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("lines");

    const QString banner = DFU::dfu_util::expected_output_of_execution_test;
    QTest::newRow("nothing") << QString() << QStringList();
    QTest::newRow("lines, empty ones left out")
        << QString("one\n\n  \ntwo\r\nthree") << QStringList{"one", "two", "three"};
    QTest::newRow("the banner left out") << banner + "Opening DFU capable USB device...\n"
                                         << QStringList{"Opening DFU capable USB device..."};
    QTest::newRow("the banner left out, with Windows line ends")
        << QString(banner + "Opening DFU capable USB device...\n").replace("\n", "\r\n")
        << QStringList{"Opening DFU capable USB device..."};
    QTest::newRow("a bar redrawn in place, with Windows line ends")
        << QString("\rUpload\t[==   ]  40%  4096 bytes\rUpload\t[===  ]  60%  6144 bytes\r\nUpload done.\r\n")
        << QStringList{"Upload [===  ]  60%  6144 bytes", "Upload done."};
    QTest::newRow("a bar redrawn in place, as it was left")
        << QString("\rDownload\t[==   ]  40%  4096 bytes\rDownload\t[===  ]  60%  6144 bytes\nDownload done.\n")
        << QStringList{"Download [===  ]  60%  6144 bytes", "Download done."};
    QTest::newRow("control characters shown")
        << QString("title \x1b]0;x\x07\x1b[2J here\n") << QStringList{"title \\u001B]0;x\\u0007\\u001B[2J here"};
    QTest::newRow("a line too long") << QString(600, 'x')
                                     << QStringList{QString(500, 'x') + " [100 characters left out]"};
    QStringList many;
    QString many_text;
    for (int i = 1; i <= 150; ++i) {
        many_text += QString("line %1\n").arg(i);
        if (i <= 50 || i > 100)
            many << QString("line %1").arg(i);
        if (i == 50)
            many << "[50 lines left out]";
    }
    QTest::newRow("too many lines") << many_text << many;
}

void tst_Runner::output_lines()
{
    QFETCH(QString, output);
    QFETCH(QStringList, lines);
    QCOMPARE(DFU::output_lines(output), lines);
}

// A unit read again and again (one another program holds) fails with the same words each time; the banner that
// dfu-util prints at every start is not among them.
void tst_Runner::banner_is_not_logged_at_every_retry()
{
    const DfuUtilStandIn stand_in("cat \"${0%/*}/banner.txt\"\nprintf 'Opening DFU capable USB device...\\n'\n"
                                  "printf 'dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\\n' >&2\nexit 74\n");
    QVERIFY(write_file(stand_in.file("banner.txt"), DFU::dfu_util::expected_output_of_execution_test.toUtf8()));

    LogCapture log;
    for (int retry = 0; retry < 3; ++retry)
        QCOMPARE(DFU::run_command(DFU::CmdID::upload_OTP, {"x"}).code, 74);
    const QStringList arguments = command_table::args(DFU::CmdID::upload_OTP) << "x";
    const QString exit_line =
        "Exit with 74 from \"" + stand_in.program + "\" (\"" + arguments.join("\", \"") + "\") returned:";
    const QStringList one_run{exit_line, "    Opening DFU capable USB device...",
                              "\"" + stand_in.program + "\" wrote to standard error:",
                              "    dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY"};
    QCOMPARE(log.texts().filter(QRegularExpression("^(?!Start )")), one_run + one_run + one_run);
}

// Supplies a main with a QCoreApplication, so the tests need no display. The include after it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Runner)
#include "tst_runner.moc"
