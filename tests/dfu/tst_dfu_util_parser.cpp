/*
 * Checks how DfuUtilParser turns the text of a dfu-util listing into a list of serials and one
 * status. A table of listings, built with the helpers of test_support.h, goes row by row through
 * the constructor, and both results are compared. Neighbouring lines of one unit become one entry,
 * and a unit without a usable serial becomes an empty string. Two further tests cover what the
 * parser logs and the text of each status value.
 */
#include "dfu/dfu_util_parser.h"
#include "test_support.h"

#include <QtTest>

using namespace test_support;

// The test table keeps its cells in QVariants, so addColumn and QFETCH need this. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(DfuUtilParser::Status)

namespace {
const QString A = QStringLiteral("3276365C3436");
const QString B = QStringLiteral("206A36A5414E");

// Gives one line for each serial, in order, after the banner. The alternate setting counts down
// from 3 and wraps, so five serials get 3, 2, 1, 0, 3.
QString lines_of(const QStringList& serials)
{
    QString text = listing_banner();
    int alt = 3;
    for (const QString& serial : serials) {
        text += listing_line(serial, alt);
        alt = alt == 0 ? 3 : alt - 1;
    }
    return text;
}
} // namespace

class tst_DfuUtilParser : public QObject
{
    Q_OBJECT

private slots:
    void parses_listing_data();
    void parses_listing();
    void logs_line_without_usable_serial();
    void status_texts_data();
    void status_texts();
};

// The status rule behind the rows: no entry gives no_dfu_device; one usable serial gives
// one_dfu_device with four lines but invalid_dfu_device with three or five; two or more entries
// give multiple_dfu_devices; a lone entry without a serial gives no_dfu_device.
void tst_DfuUtilParser::parses_listing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<DfuUtilParser::Status>("status");

    QTest::newRow("empty text") << QString() << QStringList() << DfuUtilParser::no_dfu_device;
    QTest::newRow("banner only") << listing_banner() << QStringList() << DfuUtilParser::no_dfu_device;
    QTest::newRow("run-time mode, other product, other release")
        << listing_banner() + listing_line(A, 0, 5, "0483:df11", "2200", "Runtime") +
               listing_line(A, 0, 5, "0483:5740") + listing_line(A, 0, 5, "0483:df11", "2100")
        << QStringList() << DfuUtilParser::no_dfu_device;
    // The ID is matched with regard to case. A line that fails the match is dropped altogether,
    // while a matching line without a usable serial leaves an empty entry.
    QTest::newRow("upper-case product ID") << listing_banner() + device_lines(A).replace("0483:df11", "0483:DF11")
                                           << QStringList() << DfuUtilParser::no_dfu_device;
    QTest::newRow("prefix not at line start") << listing_banner() + device_lines(A).replace("Found DFU", " Found DFU")
                                              << QStringList() << DfuUtilParser::no_dfu_device;
    QTest::newRow("prefix inside another line")
        << QStringLiteral("note: Found DFU: [0483:df11] ver=2200, serial=\"%1\"\n").arg(A) << QStringList()
        << DfuUtilParser::no_dfu_device;

    QTest::newRow("A A A A") << lines_of({A, A, A, A}) << QStringList{A} << DfuUtilParser::one_dfu_device;
    QTest::newRow("four real alternate settings")
        << listing_banner() + device_lines(A) << QStringList{A} << DfuUtilParser::one_dfu_device;
    QTest::newRow("A A A") << lines_of({A, A, A}) << QStringList{A} << DfuUtilParser::invalid_dfu_device;
    QTest::newRow("A A A A A") << lines_of({A, A, A, A, A}) << QStringList{A} << DfuUtilParser::invalid_dfu_device;
    QTest::newRow("A A A A B B B B") << listing_banner() + device_lines(A, 5) + device_lines(B, 6) << QStringList{A, B}
                                     << DfuUtilParser::multiple_dfu_devices;
    // Only neighbouring lines are joined: A after B starts a new entry, which gives A, B, A and
    // not a set of two serials.
    QTest::newRow("A B A A") << lines_of({A, B, A, A}) << QStringList{A, B, A} << DfuUtilParser::multiple_dfu_devices;
    // A line without a usable serial is a unit of its own that cannot be used: beside another unit there are
    // several, and the units before and after it are still seen.
    QTest::newRow("A then UNKNOWN") << lines_of({A, "UNKNOWN", A, A}) << QStringList{A, "", A}
                                    << DfuUtilParser::multiple_dfu_devices;
    QTest::newRow("A then empty serial") << lines_of({A, "", A, A}) << QStringList{A, "", A}
                                         << DfuUtilParser::multiple_dfu_devices;
    QTest::newRow("UNKNOWN first") << lines_of({"UNKNOWN", A, A, A}) << QStringList{"", A}
                                   << DfuUtilParser::multiple_dfu_devices;
    QTest::newRow("a unit without a serial, alone")
        << listing_banner() + device_lines("UNKNOWN") << QStringList{""} << DfuUtilParser::no_dfu_device;
    QTest::newRow("a unit without a serial before a valid one")
        << listing_banner() + device_lines("UNKNOWN", 4) + device_lines(A, 5) << QStringList{"", A}
        << DfuUtilParser::multiple_dfu_devices;
    QTest::newRow("a valid unit before one without a serial")
        << listing_banner() + device_lines(A, 5) + device_lines("UNKNOWN", 6) << QStringList{A, ""}
        << DfuUtilParser::multiple_dfu_devices;
    QTest::newRow("serial that is not hex beside a valid unit")
        << listing_banner() + device_lines(A, 5) + device_lines("3276365G3436", 6) << QStringList{A, ""}
        << DfuUtilParser::multiple_dfu_devices;
    // Both units have the same empty serial, yet they stay two entries because the second argument
    // of device_lines differs, 4 against 6. Grouping by serial alone would join them.
    QTest::newRow("two units without a serial")
        << listing_banner() + device_lines("UNKNOWN", 4) + device_lines("UNKNOWN", 6) << QStringList{"", ""}
        << DfuUtilParser::multiple_dfu_devices;
    // The serial field is the line's last, whole: a value that holds a quote and a second serial field is no serial.
    QTest::newRow("second serial field inside the serial")
        << listing_banner() + device_lines("X\" serial=\"" + A) << QStringList{""} << DfuUtilParser::no_dfu_device;
    QTest::newRow("second serial field after a comma")
        << listing_banner() + device_lines("X\", serial=\"" + A) << QStringList{""} << DfuUtilParser::no_dfu_device;
    // The false field sits inside the name, ahead of the true one, which says UNKNOWN. A search
    // that stopped at the first serial field would report A.
    QTest::newRow("serial field inside the name")
        << listing_banner() + QString(device_lines("UNKNOWN")).replace("name=\"", "name=\"x\", serial=\"" + A + "\" ")
        << QStringList{""} << DfuUtilParser::no_dfu_device;
    QTest::newRow("text after the serial field")
        << listing_banner() + QString(device_lines(A)).replace("\"\n", "\" x\n") << QStringList{""}
        << DfuUtilParser::no_dfu_device;
    QTest::newRow("hex digits, then markup")
        << listing_banner() + device_lines(A + "<b>") << QStringList{""} << DfuUtilParser::no_dfu_device;
    QTest::newRow("escape sequences") << listing_banner() + device_lines("\x1b]0;title\x07\x1b[2J") << QStringList{""}
                                      << DfuUtilParser::no_dfu_device;
    QTest::newRow("unparsable lines around a valid unit")
        << listing_banner() + "Found DFU: [0483:df11] ver=2200, devnum=\n" + device_lines(A, 5) +
               "Found DFU: [0483:df11] ver=2200, devnum=7, cfg=1, intf=0, path=\"1-7\", al\n"
        << QStringList{"", A, ""} << DfuUtilParser::multiple_dfu_devices;
    QTest::newRow("two unparsable lines") << QString("Found DFU: [0483:df11] ver=2200\n"
                                                     "Found DFU: [0483:df11] ver=2200, devnum=3\n")
                                          << QStringList{"", ""} << DfuUtilParser::multiple_dfu_devices;
    // For lines this incomplete the text itself separates the entries: the two different lines
    // above give two, the same line repeated gives one.
    QTest::newRow("the same unparsable line twice") << QString("Found DFU: [0483:df11] ver=2200\n"
                                                               "Found DFU: [0483:df11] ver=2200\n")
                                                    << QStringList{""} << DfuUtilParser::no_dfu_device;

    QTest::newRow("carriage returns at line ends") << QString(listing_banner() + device_lines(A)).replace("\n", "\r\n")
                                                   << QStringList{A} << DfuUtilParser::one_dfu_device;
    QTest::newRow("lower-case serial digits") << listing_banner() + device_lines("3276365c3436")
                                              << QStringList{"3276365c3436"} << DfuUtilParser::one_dfu_device;
    // Ten digits in both cases: a serial need not have the twelve digits of A, and its case is not
    // folded.
    QTest::newRow("mixed-case serial digits kept as they are")
        << listing_banner() + device_lines("abCD0123ef") << QStringList{"abCD0123ef"} << DfuUtilParser::one_dfu_device;
    QTest::newRow("last line without newline")
        << listing_banner() + device_lines(A).chopped(1) << QStringList{A} << DfuUtilParser::one_dfu_device;
    // Each call of lines_of starts again at 3, so the settings run 3, 2, 3, 2. The error text and
    // second banner in between do not break the run, and four lines make one unit even though the
    // setting numbers repeat.
    QTest::newRow("other lines between the kept ones")
        << lines_of({A, A}) + "Cannot open something\n\n" + lines_of({A, A}) << QStringList{A}
        << DfuUtilParser::one_dfu_device;
}

void tst_DfuUtilParser::parses_listing()
{
    QFETCH(QString, text);
    QFETCH(QStringList, serials);
    QFETCH(DfuUtilParser::Status, status);

    const DfuUtilParser parser(text);
    // Converted so that QCOMPARE gets two operands of one type. QString treats null and empty as
    // equal, so an expected "" does not tell which of the two the parser stored.
    QCOMPARE(QStringList(parser.serials.begin(), parser.serials.end()), serials);
    QCOMPARE(parser.status, status);
}

void tst_DfuUtilParser::logs_line_without_usable_serial()
{
    const QString bad_line = listing_line("UNKNOWN", 2);
    LogCapture log;
    const DfuUtilParser parser(listing_line(A, 3) + bad_line + listing_line(A, 1));
    QCOMPARE(parser.status, DfuUtilParser::multiple_dfu_devices);
    // The offending line (without its newline) is the one thing logged, at debug level, quoted as the debug
    // stream quotes a string.
    QCOMPARE(log.messages().size(), size_t(1));
    // A failed QCOMPARE returns from the test, so front() is reached only when the size check
    // above has found a message.
    QCOMPARE(log.messages().front().type, QtDebugMsg);
    QCOMPARE(log.messages().front().text, QString("\"" + bad_line.chopped(1).replace("\"", "\\\"") + "\""));

    log.clear();
    const DfuUtilParser good(listing_banner() + device_lines(A));
    QCOMPARE(good.status, DfuUtilParser::one_dfu_device);
    QVERIFY(log.messages().empty());
}

void tst_DfuUtilParser::status_texts_data()
{
    // Plain numbers instead of Status, so that the rows also fix the value behind each name and
    // can hold 4 and -1, which have no name and expect an empty text.
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "no_dfu_device";
    QTest::newRow("1") << 1 << "one_dfu_device";
    QTest::newRow("2") << 2 << "invalid_dfu_device";
    QTest::newRow("3") << 3 << "multiple_dfu_devices";
    QTest::newRow("4") << 4 << "";
    QTest::newRow("-1") << -1 << "";
}

void tst_DfuUtilParser::status_texts()
{
    QFETCH(int, value);
    QFETCH(QString, text);
    // The braces matter: with parentheses around QString() this would declare a function. The
    // status parsed from the empty text is overwritten next.
    DfuUtilParser parser{QString()};
    parser.status = static_cast<DfuUtilParser::Status>(value);
    QCOMPARE(parser.status_as_string(), text);
}

QTEST_GUILESS_MAIN(tst_DfuUtilParser)
#include "tst_dfu_util_parser.moc"
