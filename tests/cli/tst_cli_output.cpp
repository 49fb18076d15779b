// The command line of quorvel-upgrade-cli and what it writes: usage errors, the three styles of its output, and text
// from a unit kept from a terminal's control sequences.
#include "cli/cli_options.h"
#include "cli/printable.h"
#include "cli/report.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <cstdio>

namespace {

// What a Report wrote to its output stream.
class Captured
{
public:
    // Both streams are anonymous temporary files that the C library deletes once they are closed,
    // so a Report can write to them as it would to standard output and standard error, and the
    // test can read the bytes back.
    Captured()
        : out(std::tmpfile())
        , err(std::tmpfile())
    { }
    ~Captured()
    {
        // A Report holds these pointers while it writes, so it has to be gone before the Captured
        // is.
        std::fclose(out);
        std::fclose(err);
    }
    // Gives the whole content from the first byte, wherever the stream stood. The position is left
    // at the end.
    static QByteArray read(std::FILE* stream)
    {
        // The stream was last written to, and C allows a read after a write only once the stream
        // has been flushed or repositioned; the rewind then puts the read at the start.
        std::fflush(stream);
        std::rewind(stream);
        QByteArray bytes;
        char buffer[4096];
        size_t n = 0;
        // A short count comes at the end of the file and the next read gives 0, which ends the
        // loop. The count goes along to append because the buffer has no terminating null.
        while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
            bytes.append(buffer, static_cast<int>(n));
        return bytes;
    }
    std::FILE* out;
    std::FILE* err;
};

// The devnum is 3 whatever the serial, so the expected lines below all hold "devnum 3" and differ
// by serial.
QJsonObject step(const QString& serial, const QString& name, int percent)
{
    return {{"event", "step"}, {"serial", serial}, {"devnum", 3}, {"step", name}, {"percent", percent}};
}

// The plain and live lines print the text and not the outcome, which is why the two can differ in
// a test.
QJsonObject result(const QString& serial, const QString& text)
{
    return {{"event", "result"}, {"serial", serial}, {"devnum", 3}, {"outcome", "upgraded"}, {"text", text}};
}

} // namespace

// Most of these tests call the parser, the Report or printable directly; theProgramsOwnAnswers
// alone starts the built program.
class tst_CliOutput : public QObject
{
    Q_OBJECT

private slots:
    void usageErrors_data();
    void usageErrors();
    void soundCommandLines();
    void theProgramsOwnAnswers_data();
    void theProgramsOwnAnswers();
    void jsonLinesParse();
    void plainLinesHoldNoControlCharacter();
    void liveLinesRedrawInPlace();
    void unitTextIsEscaped_data();
    void unitTextIsEscaped();
};

// The arguments come without the program's name. The second column is a fragment of the message
// and not the whole of it.
void tst_CliOutput::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("says");

    QTest::newRow("no command") << QStringList{} << "no command";
    QTest::newRow("only options") << QStringList{"--json"} << "no command";
    QTest::newRow("unknown command") << QStringList{"erase"} << "unknown command";
    QTest::newRow("unknown option") << QStringList{"list", "--force"} << "unknown option --force";
    QTest::newRow("upgrade of no unit") << QStringList{"upgrade"} << "--serial S";
    QTest::newRow("verify of no unit") << QStringList{"verify", "--json"} << "--serial S";
    QTest::newRow("--serial and --all") << QStringList{"upgrade", "--all", "--serial", "3A01"} << "not both";
    QTest::newRow("--serial without a value") << QStringList{"upgrade", "--serial"} << "needs a serial";
    QTest::newRow("a serial that is none") << QStringList{"upgrade", "--serial", "3A-01"} << "not a serial";
    // The word after --serial is taken as its value even when it looks like an option, so the
    // complaint is about the serial and not about --serial with --all.
    QTest::newRow("an option in place of the serial") << QStringList{"upgrade", "--serial", "--all"} << "not a serial";
    QTest::newRow("list of named units") << QStringList{"list", "--serial", "3A01"} << "takes no --serial";
    QTest::newRow("--wait with verify") << QStringList{"verify", "--all", "--wait"} << "upgrade only";
    QTest::newRow("--wait with list") << QStringList{"list", "--wait"} << "upgrade only";
    QTest::newRow("a word too many") << QStringList{"upgrade", "--all", "now"} << "unexpected argument";
    // The form with an equals sign is for options that have a value, as --serial=3a02 below; a
    // switch refuses it.
    QTest::newRow("a value to a switch") << QStringList{"upgrade", "--all=yes"} << "takes no value";
}

void tst_CliOutput::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, says);
    const CliParse parse = parse_cli_options(arguments);
    // No fragment in the table is empty, so a command line that parses without an error fails here
    // too.
    QVERIFY2(parse.error.contains(says), qPrintable(parse.error));
}

void tst_CliOutput::soundCommandLines()
{
    // Both spellings of --serial are mixed, and 3A01 is given twice: three values leave two
    // serials. The lower case of 3a02 is kept as typed.
    CliParse p = parse_cli_options({"upgrade", "--serial", "3A01", "--serial=3a02", "--serial", "3A01", "--json"});
    QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
    QCOMPARE(p.options.command, CliOptions::Command::upgrade);
    // each unit once, in the order given
    QCOMPARE(p.options.serials, (QStringList{"3A01", "3a02"}));
    QVERIFY(p.options.json && !p.options.all && !p.options.wait);

    // An option may stand before the command.
    p = parse_cli_options({"-s", "upgrade", "--all", "--wait"});
    QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
    QVERIFY(p.options.use_simulator && p.options.all && p.options.wait);
    // -S wins over -s, wherever it stands
    p = parse_cli_options({"-S", "list", "-s"});
    QVERIFY(p.error.isEmpty() && !p.options.use_simulator);
    // --help and --version answer whatever else the line holds
    QVERIFY(parse_cli_options({"erase", "--help"}).options.help);
    QVERIFY(parse_cli_options({"-v"}).options.version);
}

// An empty out or err column means that the stream must stay empty, not that it goes unchecked.
void tst_CliOutput::theProgramsOwnAnswers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("--help") << QStringList{"--help"} << 0 << "Exit codes:"
                            << "";
    QTest::newRow("-h") << QStringList{"-h"} << 0 << "upgrade (--serial S ... | --all)"
                        << "";
    // The version number is written out here, so this row has to change together with the
    // program's version.
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "quorvel-upgrade-cli 1.0.0\n"
                               << "";
    // Usage goes to standard error, so a script that reads standard output gets nothing from a
    // wrong call.
    QTest::newRow("usage error") << QStringList{"upgrade"} << 2 << ""
                                 << "Usage:";
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << ""
                                    << "unknown option --frobnicate";
}

// The real program, as a script runs it: these answers need no unit, no working directory and no dfu-util.
void tst_CliOutput::theProgramsOwnAnswers()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcess program;
    program.start(QStringLiteral(QUORVEL_CLI_EXE), arguments);
    // This is false as well when the program could not be started.
    QVERIFY(program.waitForFinished(60000));
    // The exit code means something only after a normal exit, so this comes first.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    const QString output = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString error = QString::fromLocal8Bit(program.readAllStandardError());
    // Every string contains the empty string, so an empty expectation needs a comparison of its
    // own.
    if (out.isEmpty())
        QCOMPARE(output, QString());
    else
        QVERIFY2(output.contains(out), qPrintable(output));
    if (err.isEmpty())
        QCOMPARE(error, QString());
    else
        QVERIFY2(error.contains(err), qPrintable(error));
}

void tst_CliOutput::jsonLinesParse()
{
    Captured c;
    {
        // The inner block ends the Report before the streams are read, so anything it writes on
        // its way out is counted too.
        Report report(Report::Style::json, c.out, c.err);
        report.record(step("3A01", "writing", 40));
        // a text with a line break and quotes stays one line of JSON
        report.record(result("3A01", "said \"no\"\nand more"));
        report.message("Warning: on standard error");
    }
    const QList<QByteArray> lines = Captured::read(c.out).split('\n');
    // Two records, each ended by a newline, split into three parts with the last one empty. A line
    // break let through raw from the text would make it four.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.last().isEmpty());
    for (int i = 0; i < 2; ++i) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(lines[i], &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY(document.isObject());
    }
    QCOMPARE(QJsonDocument::fromJson(lines[1]).object().value("text").toString(), QString("said \"no\"\nand more"));
    // Messages keep off standard output in the JSON style, where they would break the parsing of
    // the lines.
    QCOMPARE(Captured::read(c.err), QByteArray("Warning: on standard error\n"));
}

void tst_CliOutput::plainLinesHoldNoControlCharacter()
{
    Captured c;
    {
        Report report(Report::Style::plain, c.out, c.err);
        // Six records, from 0 to 100 percent, for a single line of output.
        for (int percent = 0; percent <= 100; percent += 20)
            report.record(step("3A01", "writing", percent));
        report.record(step("3A01", "verifying", 50));
        report.record(result("3A01", "upgraded to 1.4.2 and verified"));
    }
    const QByteArray out = Captured::read(c.out);
    // one line per step, however often its percent moves
    QCOMPARE(out, QByteArray("3A01  devnum 3  writing\n3A01  devnum 3  verifying\n"
                             "3A01  devnum 3  upgraded to 1.4.2 and verified\n"));
}

void tst_CliOutput::liveLinesRedrawInPlace()
{
    Captured c;
    {
        Report report(Report::Style::live, c.out, c.err);
        report.record(step("3A01", "writing", 10));
        report.record(step("3A02", "writing", 20));
        report.record(step("3A01", "writing", 30));
        report.record(result("3A01", "upgraded"));
    }
    const QByteArray out = Captured::read(c.out);
    // the two live lines are drawn, then taken back (up two lines, cleared) and drawn with the new percent
    QVERIFY2(out.contains("3A01  devnum 3  writing 10%\n"), out.constData());
    // 3A01 stays above 3A02 although its record came last, so a unit keeps its place while its
    // percent moves.
    QVERIFY2(out.contains("\x1b[2A\r\x1b[J3A01  devnum 3  writing 30%\n3A02  devnum 3  writing 20%\n"),
             out.constData());
    // the result is a line of its own above the one live line left
    QVERIFY2(out.endsWith("\x1b[2A\r\x1b[J3A01  devnum 3  upgraded\n3A02  devnum 3  writing 20%\n"), out.constData());
}

void tst_CliOutput::unitTextIsEscaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("escape sequence") << "A\x1b[2J"
                                     << "A\\u001b[2J";
    QTest::newRow("carriage return") << "ok\rFAKE"
                                     << "ok\\u000dFAKE";
    // U+009B is the one-character form of ESC [, so with 31m after it a terminal could change its
    // colour without any ESC in the text. It is joined on as a QChar because a hex escape in the
    // literal would swallow the digits 31 as well.
    QTest::newRow("C1 control") << QString("x") + QChar(0x9b) + "31m"
                                << "x\\u009b31m";
    // U+2028 is no control character but breaks a line in Unicode, so it is escaped too.
    QTest::newRow("line separator") << QString("a") + QChar(0x2028) + "b"
                                    << "a\\u2028b";
    // Letters beyond ASCII pass unchanged.
    QTest::newRow("plain text") << "3276365C3436 ünï"
                                << "3276365C3436 ünï";
}

void tst_CliOutput::unitTextIsEscaped()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(printable(text), shown);

    Captured c;
    {
        Report report(Report::Style::plain, c.out, c.err);
        // The same text serves as serial and as text, so both places in the line have to be
        // escaped; the message covers standard error.
        report.record(result(text, text));
        report.message(text);
    }
    const QString out = QString::fromLocal8Bit(Captured::read(c.out));
    QCOMPARE(out, QStringLiteral("%1  devnum 3  %1\n").arg(shown));
    QCOMPARE(QString::fromLocal8Bit(Captured::read(c.err)), shown + "\n");
}

QTEST_GUILESS_MAIN(tst_CliOutput)
#include "tst_cli_output.moc"
