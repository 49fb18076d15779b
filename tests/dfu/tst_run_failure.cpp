// Why a dfu-util run failed, from its exit code and what it printed: the wordings of dfu-util 0.9 and 0.11.
#include "dfu/cannot_open.h"
#include "dfu/run_failure.h"
#include "support/support_misc.h"

#include <QtTest>

// QFETCH and addColumn carry values in a QVariant, so the enum has to be known to the meta-type
// system before the first table that uses it. The macro has to stand at global scope, outside the
// anonymous namespace.
Q_DECLARE_METATYPE(DFU::RunFailure)

using DFU::RunFailure;

namespace {
// Standard output of a listing that found one unit. It goes with exit code 0 in the two rows that
// expect no failure.
const QString listing_0_11 =
    QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=1, cfg=1, intf=0, path=\"1-1\", alt=0, "
                   "name=\"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg\", serial=\"3276365C3436\"\n");
} // namespace

// Qt Test calls the slot with the _data suffix first and then runs the slot of the same name once
// for each row. run_ended_at_its_limit has no table and loops over its own inputs.
class tst_RunFailure : public QObject
{
    Q_OBJECT

private slots:
    void classifies_data();
    void classifies();
    void run_ended_at_its_limit();
    void warning_gives_this_platforms_advice_data();
    void warning_gives_this_platforms_advice();
    void unopened_units_data();
    void unopened_units();
    void failure_and_advice_agree_data();
    void failure_and_advice_agree();
};

// Each row streams its values in the order of the columns: exit code, standard output, standard
// error, whether the program failed to start, expected failure. A plain literal is stored as a
// QString, so it fits the text columns.
void tst_RunFailure::classifies_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("standard_error");
    QTest::addColumn<bool>("not_started");
    QTest::addColumn<RunFailure>("expected");

    // Also put in front of the deciding line in some rows below, so the classification has to find
    // the cause behind an unrelated warning.
    const QString harmless = QStringLiteral("dfu-util: Non-valid multiplier ' ', assuming bytes\n");
    QTest::newRow("clean listing") << 0 << listing_0_11 << QString() << false << RunFailure::none;
    QTest::newRow("harmless warnings") << 0 << listing_0_11 << harmless << false << RunFailure::none;
    // The "crash" row further down has the same code of -1 and the same empty texts, and expects
    // unknown. Only the not_started flag tells the two apart.
    QTest::newRow("never started") << -1 << QString() << QString() << true << RunFailure::cannot_run;

    // a listing that goes well but cannot open the unit. Windows asks no permission: a refusal there is another
    // program that holds the unit (WinUSB opens a device for one program at a time), and a unit that does not open at
    // all has no driver bound; elsewhere a refusal is the user's access, and libusb that cannot open a unit fails.
    const bool windows = support_misc::compiled_for_platform(support_misc::Platform::windows);
    // Chosen by an ordinary condition, so the rows stay the same on every system and only the
    // expected values change.
    const RunFailure refused = windows ? RunFailure::busy : RunFailure::access_denied;
    const RunFailure unsupported = windows ? RunFailure::no_driver : RunFailure::open_fails;
    // The exit code is 0 although the unit did not open, so a zero code alone must not be read as
    // success: standard error has to be looked at as well.
    QTest::newRow("0.11 access")
        << 0 << QString() << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_ACCESS)\n"
        << false << refused;
    // 0.9 names no reason: on Windows a unit that does not open most likely has no driver bound
    const RunFailure unexplained = windows ? RunFailure::no_driver : RunFailure::access_denied;
    // This wording has neither the "dfu-util: " prefix nor a devnum nor a reason in brackets, and
    // must still be recognised.
    QTest::newRow("0.9, no reason given") << 0 << QString() << "Cannot open DFU device 0483:df11\n"
                                          << false << unexplained;
    QTest::newRow("0.11 not supported: no driver bound on Windows")
        << 0 << QString()
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_NOT_SUPPORTED)\n"
        << false << unsupported;
    // The closing line about no available device is only a consequence. The cause stands in the
    // line before it and has to win.
    QTest::newRow("an upload with no driver bound")
        << 74 << QString()
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 1 (LIBUSB_ERROR_NOT_SUPPORTED)\n"
           "dfu-util: No DFU capable USB device available\n"
        << false << unsupported;
    // With several units the result follows a ranking, not the first line. On Windows a missing
    // driver goes before busy. Elsewhere the second line counts as open_fails, which ranks below
    // busy, so the first line decides.
    QTest::newRow("one unit busy, another without a driver")
        << 0 << QString()
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_BUSY)\n"
           "dfu-util: Cannot open DFU device 0483:df11 found on devnum 4 (LIBUSB_ERROR_NOT_SUPPORTED)\n"
        << false << (windows ? RunFailure::no_driver : RunFailure::busy);
    QTest::newRow("0.11 busy at the open")
        << 0 << QString() << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_BUSY)\n"
        << false << RunFailure::busy;
    QTest::newRow("0.11 bus error: a failure of its own")
        << 0 << QString() << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_IO)\n"
        << false << RunFailure::open_fails;
    QTest::newRow("0.11 any other reason")
        << 0 << QString() << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_OTHER)\n"
        << false << RunFailure::open_fails;
    // The one reason in this table that counts as no failure: a unit that has gone is no longer
    // there to be opened, and the listing itself ended with 0.
    QTest::newRow("0.11 a unit that left while it was listed")
        << 0 << QString() << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_NO_DEVICE)\n"
        << false << RunFailure::none;
    // Here the busy unit comes second and still decides. Off Windows the row "one unit busy,
    // another without a driver" has the same two outcomes in the opposite order, so the order of
    // the lines does not matter.
    QTest::newRow("one unit fails on the bus, another is busy")
        << 0 << QString()
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_IO)\n"
           "dfu-util: Cannot open DFU device 0483:df11 found on devnum 4 (LIBUSB_ERROR_BUSY)\n"
        << false << RunFailure::busy;
    QTest::newRow("one unit fails on the bus, another is denied")
        << 0 << QString()
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_IO)\n"
           "dfu-util: Cannot open DFU device 0483:df11 found on devnum 4 (LIBUSB_ERROR_ACCESS)\n"
        << false << refused;
    QTest::newRow("an upload that fails to open")
        << 74 << QString()
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 1 (LIBUSB_ERROR_IO)\n"
           "dfu-util: No DFU capable USB device available\n"
        << false << RunFailure::open_fails;
    // Off Windows a denied unit outranks a busy one. On Windows both lines mean busy, so the
    // expected value is the same whichever of them is taken.
    QTest::newRow("one unit busy, another denied")
        << 0 << QString()
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_BUSY)\n"
           "dfu-util: Cannot open DFU device 0483:df11 found on devnum 4 (LIBUSB_ERROR_ACCESS)\n"
        << false << refused;
    QTest::newRow("an upload denied")
        << 74 << QString()
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 1 (LIBUSB_ERROR_ACCESS)\n"
           "dfu-util: No DFU capable USB device available\n"
        << false << refused;

    // another program holds the unit
    QTest::newRow("0.11 claim") << 74 << QStringLiteral("Claiming USB DFU Interface...\n")
                                << "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\n"
                                << false << RunFailure::busy;
    // Without a libusb reason a failed claim is still taken as busy, so the match cannot depend on
    // LIBUSB_ERROR_BUSY being printed.
    QTest::newRow("0.9 claim") << 74 << QStringLiteral("Claiming USB DFU Interface...\n")
                               << "dfu-util: Cannot claim interface\n"
                               << false << RunFailure::busy;

    // under read protection the part refuses to point at its memories and stalls their upload
    QTest::newRow("address pointer refused") << 74 << QStringLiteral("DfuSe interface name: \"OTP Memory \"\n")
                                             << harmless + "dfu-util: SET_ADDRESS not correctly executed\n"
                                             << false << RunFailure::read_protected;
    // The message ends just like that of SET_ADDRESS in the row above. The command's name has to
    // be part of the match, or a refused erase would be told as read protection.
    QTest::newRow("erase refused: not a read") << 74 << QString() << "dfu-util: ERASE_PAGE not correctly executed\n"
                                               << false << RunFailure::unknown;
    // libusb's -9 is LIBUSB_ERROR_PIPE, a stalled transfer. The row after this one has another
    // libusb function name and no symbolic name, so what both share is "dfuse_upload" and the
    // returned -9.
    QTest::newRow("0.11 stalled upload")
        << 74 << QStringLiteral("Upload\t[                         ]   0%            0 bytes")
        << harmless + "dfu-util: dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)\n"
        << false << RunFailure::read_protected;
    QTest::newRow("0.9 stalled upload") << 74 << QString() << "dfu-util: dfuse_upload: libusb_control_msg returned -9\n"
                                        << false << RunFailure::read_protected;
    // The same message with -4 instead of -9: a failed upload means read protection only when the
    // transfer was stalled.
    QTest::newRow("upload of a unit that left")
        << 74 << QString() << "dfu-util: dfuse_upload: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)\n"
        << false << RunFailure::unknown;
    QTest::newRow("failed write") << 74 << QStringLiteral("DFU state(10) = dfuERROR, status(6) = ...\n")
                                  << "dfu-util: Failed to write whole chunk\n"
                                  << false << RunFailure::unknown;
    QTest::newRow("crash") << -1 << QString() << QString() << false << RunFailure::unknown;

    // dfu-util.exe ends its lines with a carriage return
    QTest::newRow("0.9, no reason given, Windows line ends") << 0 << QString() << "Cannot open DFU device 0483:df11\r\n"
                                                             << false << unexplained;
    // The carriage return follows the closing bracket of the reason, so a pattern tied to the end
    // of the line has to allow for it.
    QTest::newRow("0.11 busy at the open, Windows line ends")
        << 0 << QString() << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_BUSY)\r\n"
        << false << RunFailure::busy;
    QTest::newRow("0.9 claim, Windows line ends")
        << 74 << QStringLiteral("Claiming USB DFU Interface...\r\n") << "dfu-util: Cannot claim interface\r\n"
        << false << RunFailure::busy;
    QTest::newRow("0.9 stalled upload, Windows line ends")
        << 74 << QString() << "dfu-util: dfuse_upload: libusb_control_msg returned -9\r\n"
        << false << RunFailure::read_protected;
}

void tst_RunFailure::classifies()
{
    QFETCH(int, code);
    QFETCH(QString, output);
    QFETCH(QString, standard_error);
    QFETCH(bool, not_started);
    QFETCH(RunFailure, expected);

    // The values are given by position, and timed_out is left out: its effect is tested separately
    // in run_ended_at_its_limit.
    DFU::Result result{code, output, standard_error, not_started};
    QCOMPARE(DFU::classify_run(result), expected);
}

// Whatever a run that was ended at its limit printed before, it says nothing of the unit.
void tst_RunFailure::run_ended_at_its_limit()
{
    // The two texts would otherwise mean busy and read_protected, as the table of classifies()
    // shows. The time limit has to outrank both of them, and the empty text as well.
    for (const QString& standard_error :
         {QString(), QStringLiteral("dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\n"),
          QStringLiteral("dfu-util: SET_ADDRESS not correctly executed\n")}) {
        DFU::Result result{-1, QStringLiteral("Claiming USB DFU Interface...\n"), standard_error};
        result.timed_out = true;
        QCOMPARE(DFU::classify_run(result), RunFailure::no_answer);
        // The same result with only the flag cleared: this shows that no_answer comes from
        // timed_out and not from the code of -1 or from the texts.
        result.timed_out = false;
        QVERIFY(DFU::classify_run(result) != RunFailure::no_answer);
    }
}

// Each row holds the advice for both kinds of system. The test expects the one for the system it
// was built for and requires the other to be absent.
void tst_RunFailure::warning_gives_this_platforms_advice_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("windows_advice");
    QTest::addColumn<QString>("elsewhere_advice");
    QTest::newRow("refused") << "LIBUSB_ERROR_ACCESS"
                             << "Another program holds it"
                             << "install the udev rule";
    QTest::newRow("not supported") << "LIBUSB_ERROR_NOT_SUPPORTED"
                                   << "bind WinUSB"
                                   << "libusb cannot open it";
}

// The log's warning says what the window says: on Windows no udev rule, elsewhere no WinUSB
void tst_RunFailure::warning_gives_this_platforms_advice()
{
    QFETCH(QString, reason);
    QFETCH(QString, windows_advice);
    QFETCH(QString, elsewhere_advice);
    const bool windows = support_misc::compiled_for_platform(support_misc::Platform::windows);
    const QString warning = DFU::dfu_util::open_failure_warning(
        QStringLiteral("dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (%1)\n").arg(reason));
    QVERIFY2(warning.contains(windows ? windows_advice : elsewhere_advice), qPrintable(warning));
    QVERIFY2(!warning.contains(windows ? elsewhere_advice : windows_advice), qPrintable(warning));
    // Off Windows the rule is mentioned for a refusal only. A unit that is not supported there
    // gets no such advice.
    QCOMPARE(warning.contains("udev"), !windows && reason == "LIBUSB_ERROR_ACCESS");
    // On Windows both rows must name WinUSB, even the refused one, whose main advice is that
    // another program holds the unit.
    QCOMPARE(warning.contains("WinUSB"), windows);
}

void tst_RunFailure::unopened_units_data()
{
    QTest::addColumn<QString>("standard_error");
    // The units are flattened into one list, three strings apiece, so two units make six entries.
    // A part that the line does not give is an empty string.
    QTest::addColumn<QStringList>("units"); // device, devnum, reason of each

    QTest::newRow("none") << "dfu-util: No DFU capable USB device available\n" << QStringList();
    QTest::newRow("0.11") << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_ACCESS)\n"
                          << QStringList{"0483:df11", "12", "LIBUSB_ERROR_ACCESS"};
    // Covers a line with the prefix and a carriage return, and one without either that ends with
    // the text itself. The device is kept as printed: 0483:DF11 is not turned into lower case.
    QTest::newRow("0.9, the last line unended")
        << "dfu-util: Cannot open DFU device 0483:df11\r\nCannot open DFU device 0483:DF11"
        << QStringList{"0483:df11", "", "", "0483:DF11", "", ""};
    QTest::newRow("both wordings, Windows line ends")
        << "Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_BUSY)\r\n"
           "dfu-util: Cannot open DFU device 0483:df11\r\n"
        << QStringList{"0483:df11", "3", "LIBUSB_ERROR_BUSY", "0483:df11", "", ""};
    // The whole line has to fit one of the two wordings. Further words, an extra character after
    // the product id, or a line without a device id give no unit at all.
    QTest::newRow("lines that start the same")
        << "dfu-util: Cannot open DFU device 0483:df11 for upload\ndfu-util: Cannot open DFU device 0483:df11x\n"
           "dfu-util: Cannot open device: LIBUSB_ERROR_IO\n"
        << QStringList();
}

void tst_RunFailure::unopened_units()
{
    QFETCH(QString, standard_error);
    QFETCH(QStringList, units);
    QStringList found;
    // Flattening lets a single QCOMPARE check the number of units, their order and their parts.
    // Null and empty strings compare equal in Qt, so either will do for a missing part.
    for (const DFU::dfu_util::UnopenedUnit& unit : DFU::dfu_util::unopened_units(standard_error))
        found << unit.device << unit.devnum << unit.reason;
    QCOMPARE(found, units);
}

void tst_RunFailure::failure_and_advice_agree_data()
{
    QTest::addColumn<QString>("line");
    QTest::newRow("0.9") << "dfu-util: Cannot open DFU device 0483:df11\n";
    // The reason also serves as the name of the row, so a failed check shows at once which reason
    // it was.
    for (const char* reason : {"LIBUSB_ERROR_ACCESS", "LIBUSB_ERROR_NOT_SUPPORTED", "LIBUSB_ERROR_BUSY",
                               "LIBUSB_ERROR_IO", "LIBUSB_ERROR_NO_DEVICE"})
        QTest::newRow(reason) << QStringLiteral("dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (%1)\n")
                                     .arg(QLatin1String(reason));
}

// The window's word for a unit that does not open and the log's advice about it come from one reading of the line:
// the udev rule exactly where access is denied, a driver to bind exactly where there is none, another program's
// hold only where the unit counts as busy.
void tst_RunFailure::failure_and_advice_agree()
{
    QFETCH(QString, line);
    const RunFailure failure = DFU::classify_run(DFU::Result{0, QString(), line});
    const QString warning = DFU::dfu_util::open_failure_warning(line);
    // Holds for LIBUSB_ERROR_NO_DEVICE too, where classify_run reports none: the log still gets a
    // line about a unit that the window does not count as a failure.
    QVERIFY(!warning.isEmpty());
    // Comparing two booleans checks both directions: the advice must appear when access is denied
    // and must not appear for anything else. The next line does the same for the driver.
    QCOMPARE(warning.contains("install the udev rule"), failure == RunFailure::access_denied);
    QCOMPARE(warning.contains("bind WinUSB"), failure == RunFailure::no_driver);
    // Checked in one direction only: the phrase implies busy, but a busy unit may be described in
    // other words.
    if (warning.contains("Another program holds it"))
        QCOMPARE(failure, RunFailure::busy);
    // Again one direction only: open_fails does not have to bring this phrase, since a bus error
    // may be worded differently.
    if (warning.contains("libusb cannot open it"))
        QCOMPARE(failure, RunFailure::open_fails);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_RunFailure)
#include "tst_run_failure.moc"
