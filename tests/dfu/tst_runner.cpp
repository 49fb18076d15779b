#include "dfu/command.h"
#include "dfu/runner.h"
#include "test_support.h"
#include "waits.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;

Q_DECLARE_METATYPE(DFU::CmdID)

namespace {

// Qt's debug notation of a string list, as the start and exit lines show it.
QString quoted_list(const QStringList& items)
{
    QStringList quoted;
    for (const QString& item : items)
        quoted << "\"" + item + "\"";
    return "(" + quoted.join(", ") + ")";
}

const QByteArray print_arguments = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";

} // namespace

class tst_Runner : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void command_text_form();
    void missing_entry_is_default();
    void command_lines_data();
    void command_lines();
    void exits_data();
    void exits();
    void program_that_cannot_start_data();
    void program_that_cannot_start();
    void program_that_cannot_start_is_told_once_per_change();
    void outlasting_the_first_wait();
    void execution_test_data();
    void execution_test();
    void execution_test_of_embedded_dfu_util();
    void standard_error_data();
    void standard_error();
    void unchanged_listing_complaint_logged_once();
    void open_failure_warning_data();
    void open_failure_warning();

private:
    QMap<DFU::CmdID, DFU::Command> saved_commands;
    QByteArray saved_path_env;
};

void tst_Runner::init()
{
    saved_commands = DFU::commands;
    saved_path_env = qgetenv("PATH");
    DFU::Command::path.clear();
}

void tst_Runner::cleanup()
{
    DFU::commands = saved_commands;
    DFU::Command::path.clear();
    qputenv("PATH", saved_path_env);
}

void tst_Runner::command_text_form()
{
    QCOMPARE(QString(DFU::commands[DFU::CmdID::list]), QString("dfu-util(-d,0483,-l)"));
    QCOMPARE(QString(DFU::commands[DFU::CmdID::version]), QString("dfu-util(-V)"));
    QCOMPARE(QString(DFU::Command()), QString("dfu-util()"));
    QCOMPARE(QString(DFU::Command{"/opt/sim.sh", {"-x", "1"}}), QString("/opt/sim.sh(-x,1)"));
}

void tst_Runner::missing_entry_is_default()
{
    DFU::commands.remove(DFU::CmdID::upload_FW);
    QTemporaryDir dir;
    write_script(dir.path(), "dfu-util", print_arguments);
    DFU::Command::path = dir.path();

    const DFU::Result result = DFU::run_command(DFU::CmdID::upload_FW, {"tail"});
    QCOMPARE(result.code, 0);
    QCOMPARE(result.text, QString("tail\n"));
    QVERIFY(DFU::commands.contains(DFU::CmdID::upload_FW));
    QCOMPARE(DFU::commands[DFU::CmdID::upload_FW].program, QString("dfu-util"));
    QVERIFY(DFU::commands[DFU::CmdID::upload_FW].args.isEmpty());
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
        QStringList arguments;
    };
    const std::vector<Row> rows = {
        {"version", DFU::CmdID::version, {}, {"-V"}},
        {"list", DFU::CmdID::list, {}, {"-d", "0483", "-l"}},
        {"upload_OTP",
         DFU::CmdID::upload_OTP,
         {target},
         {"-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U", target}},
        {"upload_FW_info",
         DFU::CmdID::upload_FW_info,
         {target},
         {"-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U", target}},
        {"upload_FW",
         DFU::CmdID::upload_FW,
         {"-s", "0x08000000:98304", "-U", target},
         {"-d", "0483", "-a", "0", "-s", "0x08000000:98304", "-U", target}},
        {"download_FW",
         DFU::CmdID::download_FW,
         {target},
         {"-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D", target}},
        {"setup_prepared_config",
         DFU::CmdID::setup_prepared_config,
         {"--config", "two words", ""},
         {"--config", "two words", ""}},
    };
    for (const Row& row : rows) {
        QTest::addRow("%s, Command::path set", row.name) << row.id << row.extra << row.arguments << true;
        QTest::addRow("%s, search path", row.name) << row.id << row.extra << row.arguments << false;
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
    QTest::addColumn<QString>("exit_line");

    QTest::newRow("success") << QByteArray("printf 'fine\\n'\n") << 0 << "fine\n"
                             << "";
    QTest::newRow("exit code 1, full output")
        << QByteArray("printf 'first\\n'\nprintf 'second\\n'\nexit 1\n") << 1 << "first\nsecond\n"
        << "Exit with 1 from \"%1\" (\"-V\") returned: \"first\\nsecond\\n\"";
    QTest::newRow("NUL ends the output") << QByteArray("printf 'abc\\000def\\n'\nexit 74\n") << 74 << "abc"
                                         << "Exit with 74 from \"%1\" (\"-V\") returned: \"abc\"";
    QTest::newRow("NUL in a successful output") << QByteArray("printf 'x\\000y'\n") << 0 << "x"
                                                << "";
    QTest::newRow("UTF-8 output") << QByteArray("printf 'Gr\\303\\274\\303\\237e\\n'\n") << 0
                                  << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                       "e\n")
                                  << "";
    QTest::newRow("crash") << QByteArray("printf 'partial\\n'\nkill -SEGV $$\n") << -1 << "partial\n"
                           << "Exit with -1 from \"%1\" (\"-V\") returned: \"partial\\n\"";
    QTest::newRow("killed") << QByteArray("kill -KILL $$\n") << -1 << ""
                            << "Exit with -1 from \"%1\" (\"-V\") returned: \"\"";
}

void tst_Runner::exits()
{
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QString, exit_line);

    QTemporaryDir dir;
    const QString program = write_script(dir.path(), "dfu-util", body);
    DFU::Command::path = dir.path();

    LogCapture log;
    const DFU::Result result = DFU::run_command(DFU::CmdID::version, {});
    QCOMPARE(result.code, code);
    QCOMPARE(result.text, text);

    QStringList expected{"Start  \"" + program + "\" (\"-V\")"};
    if (!exit_line.isEmpty())
        expected << exit_line.arg(program);
    QCOMPARE(log.texts(), expected);
}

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

    // Qt's own words for the failure are the reason the log gives.
    QProcess probe;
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
    QTemporaryDir dir;
    DFU::Command::path = dir.path();
    LogCapture log;
    for (int poll = 0; poll < 3; ++poll)
        QCOMPARE(DFU::run_command(DFU::CmdID::list, {}).code, -1);
    QCOMPARE(log.containing("Could not start").size(), 1);
    // the same program, failing for another reason
    QVERIFY(QDir(dir.path()).mkdir("dfu-util"));
    for (int poll = 0; poll < 2; ++poll)
        QCOMPARE(DFU::run_command(DFU::CmdID::list, {}).code, -1);
    QCOMPARE(log.containing("Could not start").size(), 2);
    QVERIFY(QDir(dir.path()).rmdir("dfu-util"));
    write_script(dir.path(), "dfu-util", "exit 0\n");
    QCOMPARE(DFU::run_command(DFU::CmdID::list, {}).code, 0);
    QVERIFY(QFile::remove(dir.path() + "/dfu-util"));
    for (int poll = 0; poll < 2; ++poll)
        QCOMPARE(DFU::run_command(DFU::CmdID::list, {}).code, -1);
    QCOMPARE(log.containing("Could not start").size(), 3);
}

void tst_Runner::outlasting_the_first_wait()
{
    QTemporaryDir dir;
    const QString program =
        write_script(dir.path(), "dfu-util", "printf 'early\\n'\nsleep 1\nprintf 'late\\n'\nexit 2\n");
    DFU::Command::path = dir.path();
    Timing::Durations waits;
    waits.run_first_wait_ms = 300;
    const ScopedDurations late_after(waits);

    LogCapture log;
    const DFU::Result result = DFU::run_command(DFU::CmdID::version, {});
    QCOMPARE(result.code, 2);
    QCOMPARE(result.text, QString("early\nlate\n"));
    QCOMPARE(log.texts(),
             (QStringList{"Start  \"" + program + "\" (\"-V\")",
                          "waitForFinished(): Process did not finish in time, exit status: QProcess::NormalExit and "
                          "output: \"early\\n\"",
                          "will wait again, forever",
                          "Exit with 2 from \"" + program + "\" (\"-V\") returned: \"early\\nlate\\n\""}));
}

void tst_Runner::execution_test_data()
{
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QString>("result_line");

    const QByteArray banner = DFU::dfu_util::expected_output_of_execution_test.toUtf8();
    QString crlf_banner = DFU::dfu_util::expected_output_of_execution_test;
    crlf_banner.replace("\n", "\r\n");

    QTest::newRow("expected banner") << banner << 0 << true
                                     << "Result of execution test: status was ok and output: as expected";
    QTest::newRow("expected banner, exit code 1")
        << banner << 1 << false << "Result of execution test: status was bad and output: as expected";
    QTest::newRow("other version") << QByteArray("dfu-util 0.9\n\n") << 0 << false
                                   << "Result of execution test: status was ok and output: \"dfu-util 0.9\\n\\n\"";
    QTest::newRow("banner without its last newline") << banner.chopped(1) << 0 << false << "";
    // Only a Windows build drops carriage returns before comparing.
    QTest::newRow("carriage returns") << crlf_banner.toUtf8() << 0 << false << "";
    QTest::newRow("nothing printed") << QByteArray() << 0 << false
                                     << "Result of execution test: status was ok and output: \"\"";
}

void tst_Runner::execution_test()
{
    QFETCH(QByteArray, printed);
    QFETCH(int, exit_code);
    QFETCH(bool, passes);
    QFETCH(QString, result_line);

    QTemporaryDir dir;
    QVERIFY(write_file(dir.path() + "/banner.txt", printed));
    write_script(dir.path(), "dfu-util",
                 QByteArray("cat \"${0%/*}/banner.txt\"\nexit ") + QByteArray::number(exit_code) + "\n");
    DFU::Command::path = dir.path();

    LogCapture log;
    QCOMPARE(DFU::dfu_util::execution_test(), passes);
    const QStringList lines = log.containing("Result of execution test:");
    QCOMPARE(lines.size(), 1);
    if (!result_line.isEmpty())
        QCOMPARE(lines.front(), result_line);
    else
        QVERIFY(lines.front().startsWith("Result of execution test: status was ok and output: \"dfu-util"));
}

void tst_Runner::execution_test_of_embedded_dfu_util()
{
    const QString embedded = QStringLiteral(QUORVEL_EMBED_DIR);
    if (!QFile::exists(embedded + "/dfu-util"))
        QSKIP("the embedded dfu-util has not been prepared");
    DFU::Command::path = embedded;
    LogCapture log;
    QVERIFY(DFU::dfu_util::execution_test());
    QCOMPARE(log.containing("Result of execution test:"),
             QStringList{"Result of execution test: status was ok and output: as expected"});
    QVERIFY(QRegularExpression("^dfu-util \\d+\\.\\d+\n\n")
                .match(DFU::dfu_util::expected_output_of_execution_test)
                .hasMatch());
    QVERIFY(DFU::dfu_util::expected_output_of_execution_test.endsWith("\n\n"));
}

void tst_Runner::standard_error_data()
{
    QTest::addColumn<DFU::CmdID>("id");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error_line");
    QTest::addColumn<bool>("warns");

    QTest::newRow("nothing on standard error") << DFU::CmdID::version << QByteArray("printf 'out\\n'\n") << "out\n"
                                               << "" << false;
    QTest::newRow("both channels") << DFU::CmdID::version
                                   << QByteArray("printf 'out\\n'\nprintf 'oops\\n' >&2\nprintf 'more\\n'\n")
                                   << "out\nmore\n"
                                   << "\"%1\" wrote to standard error: \"oops\\n\"" << false;
    QTest::newRow("failing upload") << DFU::CmdID::upload_OTP
                                    << QByteArray("printf 'dfu-util: Cannot open file x for writing\\n' >&2\nexit 73\n")
                                    << ""
                                    << "\"%1\" wrote to standard error: \"dfu-util: Cannot open file x for writing\\n\""
                                    << false;
    QTest::newRow("listing with a unit that cannot be opened")
        << DFU::CmdID::list
        << QByteArray(
               "printf 'dfu-util 0.11\\n\\n'\n"
               "printf 'dfu-util: Cannot open DFU device 0483:df11 found on devnum 9 (LIBUSB_ERROR_ACCESS)\\n' >&2\n")
        << "dfu-util 0.11\n\n"
        << "\"%1\" wrote to standard error: \"dfu-util: Cannot open DFU device 0483:df11 found on devnum 9 "
           "(LIBUSB_ERROR_ACCESS)\\n\""
        << true;
    // Known warnings about what is as it should be go to the debug level, the rest as before.
    QTest::newRow("write of a raw image")
        << DFU::CmdID::download_FW
        << QByteArray("printf 'Download done.\\n'\n"
                      "printf 'dfu-util: Warning: Invalid DFU suffix signature\\n' >&2\n"
                      "printf 'dfu-util: A valid DFU suffix will be required in a future dfu-util release\\n' >&2\n")
        << "Download done.\n"
        << "" << false;
    QTest::newRow("flash layout's type letters, and a real complaint")
        << DFU::CmdID::upload_OTP
        << QByteArray("printf \"dfu-util: Non-valid multiplier ' ', assuming bytes\\n\" >&2\n"
                      "printf 'dfu-util: Cannot open file x for writing\\n' >&2\n"
                      "printf \"dfu-util: Non-valid multiplier ' ', assuming bytes\\n\" >&2\nexit 73\n")
        << ""
        << "\"%1\" wrote to standard error: \"dfu-util: Cannot open file x for writing\\n\"" << false;
    // Only the listing tells whether a unit is present at all.
    QTest::newRow("same words from another command")
        << DFU::CmdID::upload_FW_info
        << QByteArray(
               "printf 'dfu-util: Cannot open DFU device 0483:df11 found on devnum 9 (LIBUSB_ERROR_ACCESS)\\n' >&2\n"
               "exit 74\n")
        << ""
        << "\"%1\" wrote to standard error: \"dfu-util: Cannot open DFU device 0483:df11 found on devnum 9 "
           "(LIBUSB_ERROR_ACCESS)\\n\""
        << false;
}

void tst_Runner::standard_error()
{
    QFETCH(DFU::CmdID, id);
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QFETCH(QString, error_line);
    QFETCH(bool, warns);

    QTemporaryDir dir;
    const QString program = write_script(dir.path(), "dfu-util", body);
    DFU::Command::path = dir.path();

    LogCapture log;
    const DFU::Result result = DFU::run_command(id, {});
    QCOMPARE(result.text, text);

    const QStringList error_lines = log.texts_of(QtInfoMsg).filter("wrote to standard error");
    if (error_line.isEmpty()) {
        QVERIFY(error_lines.isEmpty());
    } else {
        QCOMPARE(error_lines, QStringList{error_line.arg(program)});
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
            QVERIFY(!error_lines.join(' ').contains(warning));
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
    QTemporaryDir dir;
    QVERIFY(write_file(dir.path() + "/complaint", "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 "
                                                  "(LIBUSB_ERROR_ACCESS)\n"));
    write_script(dir.path(), "dfu-util", "cat \"${0%/*}/complaint\" >&2\n");
    DFU::Command::path = dir.path();

    LogCapture log;
    for (int poll = 0; poll < 3; ++poll)
        DFU::run_command(DFU::CmdID::list, {});
    QCOMPARE(log.containing("wrote to standard error").size(), 1);
    QCOMPARE(log.texts_of(QtWarningMsg).size(), 1);

    // Unplugged, then plugged in again: the complaint is news once more.
    QVERIFY(write_file(dir.path() + "/complaint", ""));
    DFU::run_command(DFU::CmdID::list, {});
    QVERIFY(write_file(dir.path() + "/complaint", "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 "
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

    QTest::newRow("nothing") << ""
                             << "";
    QTest::newRow("no device") << "dfu-util: No DFU capable USB device available\n"
                               << "";
    QTest::newRow("device opened, transfer failed") << "dfu-util: Cannot open device: LIBUSB_ERROR_IO\n"
                                                    << "";
    QTest::newRow("access denied")
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_ACCESS)\n"
        << "A DFU device is attached but cannot be opened: 0483:df11 (devnum 12), reason LIBUSB_ERROR_ACCESS. It "
           "cannot be used until the user may open it: install the udev rule "
           "70-quorvel-upgrade.rules (the package puts it into /usr/lib/udev/rules.d), reload the udev rules and "
           "reconnect the unit.";
    QTest::newRow("two units, two reasons")
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 4 (LIBUSB_ERROR_ACCESS)\n"
           "dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_BUSY)\n"
        << "A DFU device is attached but cannot be opened: 0483:df11 (devnum 4), 0483:df11 (devnum 7), reason "
           "LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_BUSY. It cannot be used until the user may open it: install the udev "
           "rule 70-quorvel-upgrade.rules (the package puts it into /usr/lib/udev/rules.d), reload the udev rules "
           "and reconnect the unit.";
    // A udev rule helps only where the unit's access is denied.
    QTest::newRow("transfer error")
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 5 (LIBUSB_ERROR_IO)\n"
        << "A DFU device is attached but cannot be opened: 0483:df11 (devnum 5), reason LIBUSB_ERROR_IO.";
    QTest::newRow("busy")
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 6 (LIBUSB_ERROR_BUSY)\n"
        << "A DFU device is attached but cannot be opened: 0483:df11 (devnum 6), reason LIBUSB_ERROR_BUSY.";
    // dfu-util 0.9 gives neither the device number nor the reason; a missing rule is what it usually means.
    QTest::newRow("dfu-util 0.9")
        << "dfu-util: Cannot open DFU device 0483:df11\n"
        << "A DFU device is attached but cannot be opened: 0483:df11. It cannot be used until the user may open it: "
           "install the udev rule 70-quorvel-upgrade.rules (the package puts it into /usr/lib/udev/rules.d), reload "
           "the udev rules and reconnect the unit.";
    QTest::newRow("dfu-util 0.9, two units, the last line unended")
        << "dfu-util: Cannot open DFU device 0483:df11\ndfu-util: Cannot open DFU device 0483:DF11"
        << "A DFU device is attached but cannot be opened: 0483:df11, 0483:DF11. It cannot be used until the user may "
           "open it: install the udev rule 70-quorvel-upgrade.rules (the package puts it into /usr/lib/udev/rules.d), "
           "reload the udev rules and reconnect the unit.";
    QTest::newRow("another line that starts the same") << "dfu-util: Cannot open DFU device 0483:df11 for upload\n"
                                                       << "";
    QTest::newRow("without the program's prefix")
        << "Cannot open DFU device 0483:df11 found on devnum 1 (LIBUSB_ERROR_ACCESS)"
        << "A DFU device is attached but cannot be opened: 0483:df11 (devnum 1), reason LIBUSB_ERROR_ACCESS. It "
           "cannot be used until the user may open it: install the udev rule "
           "70-quorvel-upgrade.rules (the package puts it into /usr/lib/udev/rules.d), reload the udev rules and "
           "reconnect the unit.";
    // Releases before 0.11 name neither the device number nor the reason.
    QTest::newRow("older wording")
        << "dfu-util: Cannot open DFU device 0483:df11\n"
        << "A DFU device is attached but cannot be opened: 0483:df11. It cannot be used until the user may open it: "
           "install the udev rule 70-quorvel-upgrade.rules (the package puts it into /usr/lib/udev/rules.d), reload "
           "the udev rules and reconnect the unit.";
    QTest::newRow("both wordings")
        << "dfu-util: Cannot open DFU device 0483:df11\n"
           "dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_BUSY)\n"
        << "A DFU device is attached but cannot be opened: 0483:df11, 0483:df11 (devnum 7), reason LIBUSB_ERROR_BUSY. "
           "It "
           "cannot be used until the user may open it: install the udev rule 70-quorvel-upgrade.rules (the package "
           "puts it into /usr/lib/udev/rules.d), reload the udev rules and reconnect the unit.";
    QTest::newRow("another device's words") << "dfu-util: Cannot open DFU device 0483:df11x\n"
                                            << "";
}

void tst_Runner::open_failure_warning()
{
    QFETCH(QString, standard_error);
    QFETCH(QString, warning);
    QCOMPARE(DFU::dfu_util::open_failure_warning(standard_error), warning);
}

QTEST_GUILESS_MAIN(tst_Runner)
#include "tst_runner.moc"
