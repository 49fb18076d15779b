#include "command_table.h"
#include "device/fw_info.h"
#include "dfu/cannot_open.h"
#include "dfu/command.h"
#include "dfu/dfu_util.h"
#include "dfu/output_log.h"
#include "dfu/runner.h"
#include "embedded_dfu_util.h"
#include "identity_reads.h"
#include "operations/device_operations.h"
#include "process/progress_sink.h"
#include "process_table.h"
#include "test_support.h"
#include "waits.h"
#include "workdir/files.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QVersionNumber>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace test_support;
using namespace identity_reads;

namespace {

// How dfu-util is told a file of the working directory: through the directory as it was made, held open since.
QString as_dfu_util_names(const QString& path)
{
    return Files::pinned_path(path);
}

// The device operations run the embedded dfu-util over the virtual unit, through a wrapper that
// records every argument line.
class Bench
{
public:
    // prologue: shell lines run before each dfu-util, with $* its arguments and $STATE the state directory.
    explicit Bench(const QByteArray& prologue = QByteArray())
    {
        qputenv("VUNIT_STATE_DIR", QFile::encodeName(state.path()));
        const QByteArray log_call = "printf '%s\\n' \"$*\" >> '" + QFile::encodeName(programs.path()) + "/calls'\n" +
                                    "STATE='" + QFile::encodeName(state.path()) + "'\n" + prologue;
        const QString lib_dir = QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath();
        const QByteArray body = "LD_LIBRARY_PATH='" + QFile::encodeName(lib_dir) + "' exec '" +
                                QFile::encodeName(QStringLiteral(QUORVEL_EMBED_DIR)) + "/dfu-util' \"$@\"\n";
        write_script(programs.path(), "dfu-util", log_call + body);
        DFU::Command::path = programs.path();
    }
    ~Bench()
    {
        DFU::Command::path.clear();
        qunsetenv("VUNIT_STATE_DIR");
    }

    void attach(const QString& unit, const QString& serial, const QByteArray& otp, const QByteArray& flash)
    {
        const QString dir = state.path() + "/" + unit;
        QDir().mkpath(dir);
        if (!serial.isNull())
            write_file(dir + "/serial", serial.toUtf8() + "\n");
        if (!otp.isNull())
            write_file(dir + "/otp.bin", otp);
        if (!flash.isNull())
            write_file(dir + "/flash.bin", flash);
    }

    QByteArray flash(const QString& unit) const { return read_file(unit_dir(unit) + "/flash.bin"); }
    QString unit_dir(const QString& unit) const { return state.path() + "/" + unit; }

    // The argument lines of every dfu-util run so far.
    QStringList calls() const
    {
        QStringList lines = QString::fromUtf8(read_file(programs.path() + "/calls")).split('\n');
        lines.removeAll(QString());
        return lines;
    }

private:
    QTemporaryDir programs;
    QTemporaryDir state;
};

const QString A = identity_reads::named_serial;
const QString B = identity_reads::other_serial;

} // namespace

// Everything that needs a dfu-util.
class tst_DeviceOperations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void scan_data();
    void scan();
    void failing_listing();
    void listing_too_long_to_keep_whole();
    void unit_that_cannot_be_opened();
    void read_device_info_data();
    void read_device_info();
    void head_not_read_is_no_read_data();
    void head_not_read_is_no_read();
    void read_back_cut_short();
    void download();
    void write_finishes_when_dfu_util_says_so_data();
    void write_finishes_when_dfu_util_says_so();
    void progress_of_write_and_read_back();
    void verification_data();
    void verification();
    void commands_reach_only_the_named_unit_data();
    void commands_reach_only_the_named_unit();
    void commands_name_the_listed_device_number();
};

void tst_DeviceOperations::initTestCase()
{
    if (QStringLiteral(QUORVEL_VUNIT_LIB).isEmpty() || !QFile::exists(QStringLiteral(QUORVEL_VUNIT_LIB)) ||
        !QFile::exists(QStringLiteral(QUORVEL_EMBED_DIR) + "/dfu-util"))
        QSKIP("the virtual unit or the embedded dfu-util has not been built");
    QVERIFY(Files::external_dir.isValid());
}

void tst_DeviceOperations::cleanup()
{
    remove_working_files();
}

void tst_DeviceOperations::scan_data()
{
    QTest::addColumn<QStringList>("serials_attached");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("serials_found");

    QTest::newRow("no unit") << QStringList() << 1 << QStringList();
    QTest::newRow("one unit") << QStringList{A} << 0 << QStringList{A};
    QTest::newRow("two units, in listing order") << QStringList{B, A} << 1 << QStringList{B, A};
    // Listed as one unit that cannot be used: beside another one there are several.
    QTest::newRow("unit without a serial number") << QStringList{""} << 1 << QStringList{""};
    QTest::newRow("unit without a serial number, then a valid one") << QStringList{"", A} << 1 << QStringList{"", A};
}

void tst_DeviceOperations::scan()
{
    QFETCH(QStringList, serials_attached);
    QFETCH(int, code);
    QFETCH(QStringList, serials_found);

    Bench bench;
    int n = 0;
    for (const QString& serial : serials_attached)
        bench.attach(QStringLiteral("unit%1").arg(++n), serial, QByteArray(), erased(65536));

    const DFU::ScanResult scan = DFU::make_scan();
    QCOMPARE(scan.code, code);
    QStringList found;
    for (const DFU::DeviceItem& item : scan.devices)
        found << item.serial;
    QCOMPARE(found, serials_found);
    QCOMPARE(bench.calls(), QStringList{command_table::line(DFU::CmdID::list)});
}

void tst_DeviceOperations::failing_listing()
{
    // A listing that names one unit but ends with an error code counts for nothing.
    QTemporaryDir dir;
    QVERIFY(write_file(dir.path() + "/listing", (listing_banner() + device_lines(A)).toUtf8()));
    const QString program = write_script(dir.path(), "lister", "cat \"${0%/*}/listing\"\nexit 1\n");
    DFU::commands[DFU::CmdID::list].program = program;
    const DFU::ScanResult scan = DFU::make_scan();
    DFU::commands[DFU::CmdID::list].program = "dfu-util";
    QCOMPARE(scan.code, 1);
    QVERIFY(scan.devices.empty());

    // The same listing with a successful exit names the unit.
    QCOMPARE(DFU::scan_for_devices(listing_banner() + device_lines(A)).code, 0);
}

// Whatever the left-out middle of a listing held may be a unit: the one unit its head or tail names is never taken
// for the only one.
void tst_DeviceOperations::listing_too_long_to_keep_whole()
{
    QTemporaryDir dir;
    QVERIFY(write_file(dir.path() + "/listing", (listing_banner() + device_lines(A)).toUtf8()));
    const QString program =
        write_script(dir.path(), "lister", "cat \"${0%/*}/listing\"\nyes 'Found nothing' | head -c 1000000\n");
    DFU::commands[DFU::CmdID::list].program = program;
    const DFU::ScanResult scan = DFU::make_scan();
    DFU::commands[DFU::CmdID::list].program = "dfu-util";
    QCOMPARE(scan.code, 1);
    QStringList found;
    for (const DFU::DeviceItem& item : scan.devices)
        found << item.serial;
    QCOMPARE(found, (QStringList{A, ""}));
}

void tst_DeviceOperations::unit_that_cannot_be_opened()
{
    Bench bench;
    bench.attach("unit1", A, QByteArray(), erased(65536));
    bench.attach("unit2", B, QByteArray(), erased(65536));
    QVERIFY(write_file(bench.unit_dir("unit2") + "/fault-access-denied", ""));

    LogCapture log;
    DFU::ScanResult scan = DFU::make_scan();
    // The unit that cannot be opened is not listed at all; the listing itself succeeds.
    QCOMPARE(scan.code, 0);
    QCOMPARE(scan.devices.size(), size_t(1));
    QCOMPARE(scan.devices.front().serial, A);
    // the warning names the unit as far as the embedded dfu-util does
    const QStringList warnings = log.texts_of(QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings.front(),
             DFU::dfu_util::open_failure_warning(embedded_dfu_util::cannot_open_device(2, "LIBUSB_ERROR_ACCESS")));
    QVERIFY(warnings.front().contains(DFU::dfu_util::udev_rule_name));

    // Alone, it leaves the scan empty-handed (and is now the first unit on the bus); while the
    // complaint stays the same it is not repeated on every poll. A dfu-util that names the device
    // number complains anew about the unit at its new place.
    const bool complaint_changes = embedded_dfu_util::cannot_open_device(1, "LIBUSB_ERROR_ACCESS") !=
                                   embedded_dfu_util::cannot_open_device(2, "LIBUSB_ERROR_ACCESS");
    const int complaints = complaint_changes ? 2 : 1;
    QDir(bench.unit_dir("unit1")).removeRecursively();
    scan = DFU::make_scan();
    QCOMPARE(scan.code, 1);
    QVERIFY(scan.devices.empty());
    QCOMPARE(log.texts_of(QtWarningMsg).size(), complaints);
    QCOMPARE(log.texts_of(QtWarningMsg).back(),
             DFU::dfu_util::open_failure_warning(embedded_dfu_util::cannot_open_device(1, "LIBUSB_ERROR_ACCESS")));
    DFU::make_scan();
    DFU::make_scan();
    QCOMPARE(log.texts_of(QtWarningMsg).size(), complaints);
    QCOMPARE(log.containing("wrote to standard error").size(), complaints);
}

void tst_DeviceOperations::read_device_info_data()
{
    add_columns();
    add_rows();
}

void tst_DeviceOperations::read_device_info()
{
    QFETCH(QString, otp);
    QFETCH(bool, unit_beside);
    QFETCH(QString, blocked_upload);
    QFETCH(int, code);
    QFETCH(int, device_type);
    QFETCH(QString, FW_revision);
    QFETCH(QString, otp_product_text);

    Bench bench;
    const Unit unit = unit_of_row();
    QVERIFY(write_unit(bench.unit_dir("unit1"), A, unit));
    if (unit_beside)
        QVERIFY(write_unit(bench.unit_dir("unit2"), B, unit_of_row()));
    QVERIFY(prepare_working_files());

    DFU::DeviceInfo info;
    info.FW_revision = "previous";
    const DFU::DeviceItem item{A};
    LogCapture log;
    const DFU::Result result = DFU::read_device_info(&item, &info);

    compare_outcome(result, info);
    if (QTest::currentTestFailed())
        return;
    // the caller gets dfu-util's own code, the one the log tells
    if (code != 0)
        QCOMPARE(log.containing(QStringLiteral("Exit with %1 from").arg(result.code)).size(), 1);

    const QStringList calls = bench.calls();
    const QString otp_call = command_table::line(DFU::CmdID::upload_OTP) + " " +
                             as_dfu_util_names(working_file(Files::uploaded_OTP_fileName_bin)) + " -S " + A;
    const QString fw_info_call = command_table::line(DFU::CmdID::upload_FW_info) + " " +
                                 as_dfu_util_names(working_file(Files::uploaded_FW_info_fileName_bin)) + " -S " + A;
    QVERIFY2(otp_call.contains(" -U /proc/self/fd/"), qPrintable(otp_call));
    if (code != 0) {
        // dfu-util's words are what the caller reports; nothing was decoded.
        QCOMPARE(calls, QStringList{otp_call});
        QVERIFY(result.text.startsWith(embedded_dfu_util::banner_first_line() + "\n"));
        QCOMPARE(info.OTP.product.type, Device::Type::invalid);
        return;
    }
    QCOMPARE(calls, (QStringList{otp_call, fw_info_call}));
    QCOMPARE(info.OTP.product.type, Device::Type(device_type));
    QVERIFY(!log.containing(QString(info.OTP).replace("\n", "\\n")).isEmpty());

    const bool blank = otp == "blank";
    QCOMPARE(info.OTP.blank, blank);
    QCOMPARE(log.texts().filter(QRegularExpression("^OTP is blank\\.$")).size(), blank ? 1 : 0);

    const Device::FW_Info read_back =
        blocked_upload.isEmpty() ? Device::make_FW_Info(unit.flash.left(2048)) : Device::FW_Info();
    if (otp_product_text.isEmpty()) {
        QCOMPARE(QString(info.FW), QString(read_back));
        QVERIFY(!result.text.contains("FW assumed invalid"));
        // The unit's record, then the block it runs, unquoted, on one line.
        const QString record =
            QStringLiteral("DeviceInfo:\n\tDevice type:\t%1\n\tFW_revision:\t%2\n").arg(device_type).arg(FW_revision);
        QCOMPARE(log.texts().filter("DeviceInfo:"), QStringList{record + " " + QString(read_back)});
    } else {
        const QString report = "FW assumed invalid because of product type mismatch.\nOTP contains" + otp_product_text +
                               "\nwhereas FW contains\n" + QString(read_back);
        QVERIFY2(result.text.endsWith(report), qPrintable(result.text));
        // logged as lines, one message each, in their order
        const QStringList lines = DFU::output_lines(report);
        const QStringList texts = log.texts();
        const int first = texts.indexOf(lines.front());
        QVERIFY2(first >= 0, qPrintable(texts.join('\n')));
        QCOMPARE(texts.mid(first, lines.size()), lines);
    }
}

void tst_DeviceOperations::head_not_read_is_no_read_data()
{
    QTest::addColumn<QByteArray>("before_head");
    QTest::addColumn<int>("failure");

    QTest::newRow("the unit stops answering")
        << QByteArray(": > \"$STATE/unit1/hold-upload\"") << int(DFU::RunFailure::no_answer);
    // as another program that opens the unit does: it holds the unit's claim while the head is read
    QTest::newRow("another program claims the unit")
        << QByteArray("exec 9>>\"$STATE/unit1/.claim\" && flock -n 9") << int(DFU::RunFailure::busy);
}

// The head of the flash does not come after the OTP block did: the read fails as a whole, and the record stays as it
// was, for a read that the unit did not answer says nothing of the firmware it runs (and a busy unit is read again
// once it is free, as at its first read).
void tst_DeviceOperations::head_not_read_is_no_read()
{
    QFETCH(QByteArray, before_head);
    QFETCH(int, failure);

    Bench bench("case \"$*\" in *0x08000000:2048*) " + before_head + " ;; esac\n");
    bench.attach("unit1", A, otp_block("JADE"), firmware_image("JADE", "1.4.2") + erased(16384));
    Timing::Durations waits;
    waits.identity_read_limit_ms = 300;
    const ScopedDurations limits(waits);

    DFU::DeviceInfo info;
    info.FW_revision = "previous";
    const DFU::DeviceItem item{A};
    const DFU::Result result = DFU::read_device_info(&item, &info);
    QVERIFY(result.code != 0);
    QCOMPARE(int(DFU::classify_run(result)), failure);
    QCOMPARE(bench.calls().size(), 2);
    QVERIFY(!info.valid);
    QCOMPARE(info.FW_revision, QStringLiteral("previous"));
    QCOMPARE(info.serial, QString());
    QCOMPARE(info.OTP.product.type, Device::Type::invalid);
    // the held dfu-util was ended
    QVERIFY(process_table::children_of(QCoreApplication::applicationPid()).isEmpty());
}

// A read-back held past its first block is ended at the limit for its size, and fails as cut short.
void tst_DeviceOperations::read_back_cut_short()
{
    Bench bench;
    const QByteArray image = firmware_image("JADE", "1.4.2", 20000);
    bench.attach("unit1", A, otp_block("JADE"), image + erased(12768));
    QVERIFY(write_file(bench.unit_dir("unit1") + "/hold-upload", "1"));
    const QString bin_path = working_file(Files::desired_FW_fileName_bin);
    QVERIFY(write_file(bin_path, image));
    Timing::Durations waits;
    waits.readback_limit_ms = 300;
    waits.readback_ms_per_KiB = 20;
    const ScopedDurations limits(waits);

    LogCapture log;
    DFU::RunFailure failure = DFU::RunFailure::none;
    QVERIFY(!DFU::upload_and_compare_FW_bin(DFU::make_FW_Image(bin_path), working_file(Files::uploaded_FW_fileName_bin),
                                            DFU::DeviceItem{A}, &failure));
    QCOMPARE(failure, DFU::RunFailure::no_answer);
    // 20000 bytes are 20 KiB begun
    const QStringList ended = log.containing("Ended");
    QCOMPARE(ended.size(), 1);
    QVERIFY2(ended.front().contains("after 0.7 s"), qPrintable(ended.front()));
    QVERIFY(process_table::children_of(QCoreApplication::applicationPid()).isEmpty());
}

void tst_DeviceOperations::download()
{
    Bench bench;
    bench.attach("unit1", A, otp_block("JADE"), erased(65536));
    const QByteArray image = firmware_image("JADE", "1.5.0");
    const QString path = working_file(Files::desired_FW_fileName_bin);
    QVERIFY(write_file(path, image));

    QCOMPARE(DFU::download_FW_to_device(DFU::make_FW_Image(path), DFU::DeviceItem{A}), 0);
    QCOMPARE(bench.calls(),
             QStringList{command_table::line(DFU::CmdID::download_FW) + " " + as_dfu_util_names(path) + " -S " + A});
    QCOMPARE(bench.flash("unit1").left(image.size()), image);

    LogCapture log;
    QVERIFY(DFU::download_FW_to_device(DFU::make_FW_Image(working_file("no such image.bin")), DFU::DeviceItem{A}) != 0);
    QCOMPARE(log.containing("Exit with").size(), 1);
}

void tst_DeviceOperations::write_finishes_when_dfu_util_says_so_data()
{
    QTest::addColumn<QByteArray>("instead");
    QTest::addColumn<bool>("finished");

    // the words dfu-util ends a download with, as the embedded release prints them
    const QByteArray done = DFU::dfu_util::download_done_line.toUtf8();
    QTest::newRow("dfu-util writes and says so") << QByteArray() << true;
    // as a dfu-util ended from outside where that leaves the code 0 (Windows)
    QTest::newRow("exits 0 and says nothing") << QByteArray("exit 0") << false;
    QTest::newRow("exits 0 after the first block")
        << QByteArray("echo 'Download\t[=    ]  10%     4096 bytes'; exit 0") << false;
    QTest::newRow("the words inside another line") << "echo 'not quite: " + done + "'; exit 0" << false;
    QTest::newRow("the words, then a failure") << "echo '" + done + "'; exit 74" << false;
    QTest::newRow("the words as a line of their own, with a carriage return")
        << "printf '%s\\r\\n' '" + done + "'; exit 0" << true;
}

// A write counts as finished only when dfu-util said that it finished as well as ending with 0.
void tst_DeviceOperations::write_finishes_when_dfu_util_says_so()
{
    QFETCH(QByteArray, instead);
    QFETCH(bool, finished);

    Bench bench(instead.isEmpty() ? QByteArray() : "case \"$*\" in *-D*) " + instead + " ;; esac\n");
    bench.attach("unit1", A, otp_block("JADE"), erased(65536));
    const QString path = working_file(Files::desired_FW_fileName_bin);
    QVERIFY(write_file(path, firmware_image("JADE", "1.5.0")));

    LogCapture log;
    DFU::RunFailure failure = DFU::RunFailure::cannot_run;
    const int code = DFU::download_FW_to_device(DFU::make_FW_Image(path), DFU::DeviceItem{A}, &failure);
    QCOMPARE(code == 0, finished);
    QCOMPARE(failure == DFU::RunFailure::none, finished);
    QCOMPARE(bench.calls().size(), 1);
    if (!finished && instead.endsWith("exit 0"))
        QCOMPARE(log.containing("the write is counted as failed").size(), 1);
}

void tst_DeviceOperations::progress_of_write_and_read_back()
{
    Bench bench;
    bench.attach("unit1", A, otp_block("JADE"), erased(131072));
    // back in DFU mode at once after each write
    QVERIFY(write_file(bench.unit_dir("unit1") + "/leave-ms", "0"));
    const QByteArray image = firmware_image("JADE", "1.5.0", 98304);
    const QString path = working_file(Files::desired_FW_fileName_bin);
    QVERIFY(write_file(path, image));

    // The erase and the write take their real time, so that the output arrives piece by piece.
    qputenv("VUNIT_TIMING", "realistic");
    std::vector<int> heard;
    // The unit's flash when the first and the full percentage are heard: the write's last word comes after the
    // write. (Looked at only then: the run waits while the sink works.)
    std::vector<bool> written;
    DFU::set_progress_sink([&](int percent) {
        if (heard.empty() || percent == 100)
            written.push_back(bench.flash("unit1").startsWith(image));
        heard.push_back(percent);
    });
    const DFU::Result with_progress = DFU::run_command(DFU::CmdID::download_FW, {path});
    DFU::set_progress_sink({});
    QCOMPARE(with_progress.code, 0);
    QVERIFY(bench.flash("unit1").startsWith(image));
    qunsetenv("VUNIT_TIMING");
    bench.attach("unit1", A, QByteArray(), erased(131072));
    const DFU::Result without = DFU::run_command(DFU::CmdID::download_FW, {path});
    QCOMPARE(without.code, 0);
    // the output is all there: the same as without anyone listening (and without the unit's times), but for the bars
    // redrawn as the write goes on
    QString bars_dropped[2] = {with_progress.text, without.text};
    for (QString& text : bars_dropped)
        text.remove(QRegularExpression(QStringLiteral("\r[^\r\n]*")));
    QCOMPARE(bars_dropped[0], bars_dropped[1]);

    // the whole image went, and the unit left DFU mode (some releases draw a bar of the erase too, and say more)
    QVERIFY(with_progress.text.contains(QRegularExpression("\rDownload\\s*\\[=+\\] 100%\\s+98304 bytes\n")));
    QVERIFY(with_progress.text.contains("Download done.\nFile downloaded successfully\n"));
    QVERIFY(with_progress.text.endsWith("Transitioning to dfuMANIFEST state\n"));
    // heard while the erase and while the write went on
    // one read of the output gives one report: several mean that it was read while dfu-util ran
    QVERIFY2(heard.size() >= 5, qPrintable(QString::number(heard.size())));
    QVERIFY(std::any_of(heard.begin(), heard.end(), [](int p) { return p > 0 && p < 50; }));
    QVERIFY(std::any_of(heard.begin(), heard.end(), [](int p) { return p > 50 && p < 100; }));
    QCOMPARE(heard.back(), 100);
    for (size_t i = 1; i < heard.size(); ++i)
        QVERIFY(heard[i] > heard[i - 1]);
    QVERIFY(heard[heard.size() - 2] < 100);
    QCOMPARE(written.size(), size_t(2));
    QVERIFY(!written.front());
    QVERIFY(written.back());

    // the read-back of the verification, and none of the identification's uploads
    heard.clear();
    written.clear();
    DFU::set_progress_sink([&](int percent) { heard.push_back(percent); });
    DFU::DeviceInfo info;
    const DFU::DeviceItem item{A};
    QCOMPARE(DFU::read_device_info(&item, &info).code, 0);
    QVERIFY(heard.empty());
    QVERIFY(
        DFU::upload_and_compare_FW_bin(DFU::make_FW_Image(path), working_file(Files::uploaded_FW_fileName_bin), item));
    DFU::set_progress_sink({});
    // the read-back takes no time on the virtual unit: its bars may all come in one piece
    QVERIFY(heard.size() >= 2);
    QCOMPARE(heard.back(), 100);
    QVERIFY(heard[heard.size() - 2] < 100);

    // a failed write never reaches 100
    heard.clear();
    QVERIFY(write_file(bench.unit_dir("unit1") + "/fault-download-error", "3 6"));
    DFU::set_progress_sink([&](int percent) { heard.push_back(percent); });
    const int code = DFU::download_FW_to_device(DFU::make_FW_Image(path), item);
    DFU::set_progress_sink({});
    QVERIFY(code != 0);
    QVERIFY(!heard.empty());
    QVERIFY(heard.back() < 100);
}

void tst_DeviceOperations::verification_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("flash");
    QTest::addColumn<QByteArray>("stale_upload");
    QTest::addColumn<bool>("attached");
    QTest::addColumn<QByteArray>("read_back_instead");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<bool>("runs_dfu_util");
    QTest::addColumn<bool>("compared");

    const QByteArray image = firmware_image("JADE", "1.4.2", 20000);
    QByteArray one_off = image + erased(12768);
    one_off[12345] = char(one_off[12345] ^ 0x01);
    const QByteArray as_dfu_util = QByteArray();

    QTest::newRow("unit holds the image")
        << image << image + erased(12768) << QByteArray() << true << as_dfu_util << true << true << true;
    QTest::newRow("one byte differs") << image << one_off << QByteArray() << true << as_dfu_util << false << true
                                      << true;
    QTest::newRow("stale upload is replaced")
        << image << image + erased(12768) << QByteArray("old") << true << as_dfu_util << true << true << true;
    QTest::newRow("stale copy of the image is not trusted")
        << image << one_off << image << true << as_dfu_util << false << true << true;
    QTest::newRow("no unit attached") << image << QByteArray() << QByteArray() << false << as_dfu_util << false << true
                                      << false;
    QTest::newRow("empty firmware.bin") << QByteArray("") << image << QByteArray() << true << as_dfu_util << false
                                        << false << false;
    QTest::newRow("missing firmware.bin")
        << QByteArray() << image << QByteArray() << true << as_dfu_util << false << false << false;
    // A read-back that ends well by its code but not by what it left (a dfu-util ended from outside that exits 0):
    // nothing to compare, and no verdict on the flash.
    QTest::newRow("ended from outside") << image << image + erased(12768) << QByteArray() << true
                                        << QByteArray("kill -KILL $$") << false << true << false;
    QTest::newRow("exits 0 and leaves no file")
        << image << image + erased(12768) << QByteArray() << true << QByteArray("exit 0") << false << true << false;
    QTest::newRow("exits 0 and leaves the stale upload")
        << image << image + erased(12768) << image << true << QByteArray("exit 0") << false << true << false;
    QTest::newRow("exits 0 and leaves part of the image")
        << image << image + erased(12768) << QByteArray() << true
        << QByteArray("for a; do [ \"$prev\" = -U ] && f=$a; prev=$a; done; head -c 4096 \"$STATE/unit1/flash.bin\" "
                      "> \"$f\"; exit 0")
        << false << true << false;
}

void tst_DeviceOperations::verification()
{
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, flash);
    QFETCH(QByteArray, stale_upload);
    QFETCH(bool, attached);
    QFETCH(QByteArray, read_back_instead);
    QFETCH(bool, matches);
    QFETCH(bool, runs_dfu_util);
    QFETCH(bool, compared);

    Bench bench(read_back_instead.isEmpty() ? QByteArray()
                                            : "case \"$*\" in *-U*) " + read_back_instead + " ;; esac\n");
    if (attached)
        bench.attach("unit1", A, otp_block("JADE"), flash);
    const QString bin_path = working_file(Files::desired_FW_fileName_bin);
    const QString upload_path = working_file(Files::uploaded_FW_fileName_bin);
    if (!image.isNull())
        QVERIFY(write_file(bin_path, image));
    if (!stale_upload.isNull())
        QVERIFY(write_file(upload_path, stale_upload));

    DFU::RunFailure failure = DFU::RunFailure::none;
    QCOMPARE(DFU::upload_and_compare_FW_bin(DFU::make_FW_Image(bin_path), upload_path, DFU::DeviceItem{A}, &failure),
             matches);
    // whether the flash was compared at all: a verdict of "differs" needs it
    QCOMPARE(failure == DFU::RunFailure::none, compared);
    if (!runs_dfu_util) {
        QVERIFY(bench.calls().isEmpty());
        return;
    }
    QCOMPARE(
        bench.calls(),
        QStringList{
            command_table::line(DFU::CmdID::upload_FW) +
            QStringLiteral(" -s 0x08000000:%1 -U %2 -S %3").arg(image.size()).arg(as_dfu_util_names(upload_path), A)});
    if (attached && read_back_instead.isEmpty())
        QCOMPARE(read_file(upload_path), flash.left(image.size()));
}

// Sends a record the way the worker reports a connected unit.
class Carrier : public QObject
{
    Q_OBJECT
signals:
    void carry(DFU::DeviceInfo info);
};

// Pure file and text handling: no dfu-util involved.
class tst_DeviceOperationFiles : public QObject
{
    Q_OBJECT

private slots:
    void compare_files_data();
    void compare_files();
    void file_size_data();
    void file_size();
    void device_numbers_from_the_listing_data();
    void device_numbers_from_the_listing();
    void device_info_text_data();
    void device_info_text();
    void desired_FW_Info_is_read_once();
    void device_info_crosses_threads();
};

void tst_DeviceOperationFiles::compare_files_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");

    const QByteArray bytes = QByteArray("\x00\x01\x02\xff payload", 12).repeated(100);
    QByteArray one_off = bytes;
    one_off[599] = 'X';
    QTest::newRow("same bytes") << bytes << bytes << true;
    QTest::newRow("equal size, one byte differs") << bytes << one_off << false;
    QTest::newRow("first byte differs") << bytes << QByteArray("\x01", 1) + bytes.mid(1) << false;
    QTest::newRow("b longer") << bytes << bytes + "!" << false;
    QTest::newRow("b shorter") << bytes << bytes.chopped(1) << false;
    QTest::newRow("both empty") << QByteArray("") << QByteArray("") << false;
    QTest::newRow("a missing") << QByteArray() << bytes << false;
    QTest::newRow("b missing") << bytes << QByteArray() << false;
    QTest::newRow("single equal byte") << QByteArray("z") << QByteArray("z") << true;
}

void tst_DeviceOperationFiles::compare_files()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);

    QTemporaryDir dir;
    const QString path_a = dir.path() + "/a.bin";
    const QString path_b = dir.path() + "/b.bin";
    if (!a.isNull())
        QVERIFY(write_file(path_a, a));
    if (!b.isNull())
        QVERIFY(write_file(path_b, b));
    QCOMPARE(DFU::compare_FW_bin_files(path_a, path_b), equal);
    QCOMPARE(DFU::compare_FW_bin_files(path_b, path_a), equal);
}

void tst_DeviceOperationFiles::file_size_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("size");
    QTest::newRow("missing") << "missing" << -1;
    QTest::newRow("a directory") << "directory" << -1;
    QTest::newRow("empty") << "empty" << 0;
    QTest::newRow("98304 bytes") << "file" << 98304;
}

void tst_DeviceOperationFiles::file_size()
{
    QFETCH(QString, kind);
    QFETCH(int, size);
    QTemporaryDir dir;
    const QString path = dir.path() + "/f.bin";
    if (kind == "directory")
        QVERIFY(QDir().mkdir(path));
    else if (kind == "empty")
        QVERIFY(write_file(path, QByteArray("")));
    else if (kind == "file")
        QVERIFY(write_file(path, QByteArray(size, '\x5a')));
    QCOMPARE(DFU::size_of_binary_file(path), size);
}

void tst_DeviceOperationFiles::device_numbers_from_the_listing_data()
{
    QTest::addColumn<QString>("listing");
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<QList<int>>("devnums");

    QTest::newRow("one unit") << device_lines(A, 5) << QStringList{A} << QList<int>{5};
    QTest::newRow("two units, in listing order")
        << device_lines(B, 12) + device_lines(A, 3) << QStringList{B, A} << QList<int>{12, 3};
    QTest::newRow("the highest address") << device_lines(A, 127) << QStringList{A} << QList<int>{127};
    // Lines of one serial at two numbers are two units that show the same serial (a cloned one): two entries, each at
    // its number, so that neither is taken for the one unit attached.
    QTest::newRow("lines of one serial at two numbers")
        << listing_line(A, 3, 5) + listing_line(A, 2, 5) + listing_line(A, 1, 6) + listing_line(A, 0, 6)
        << QStringList{A, A} << QList<int>{5, 6};
    QString unnumbered = device_lines(A, 5);
    unnumbered.replace(QStringLiteral(", devnum=5,"), QStringLiteral(","));
    QTest::newRow("no number on the lines") << unnumbered << QStringList{A} << QList<int>{-1};
    // a number elsewhere on the line (in a name) is not the unit's
    QString named = device_lines(A, 5);
    named.replace(QStringLiteral("ver=2200, devnum=5,"), QStringLiteral("ver=2200,"))
        .replace(QStringLiteral("name=\"@"), QStringLiteral("name=\", devnum=9, @"));
    QTest::newRow("a number inside the name") << named << QStringList{A} << QList<int>{-1};
}

void tst_DeviceOperationFiles::device_numbers_from_the_listing()
{
    QFETCH(QString, listing);
    QFETCH(QStringList, serials);
    QFETCH(QList<int>, devnums);

    const DFU::ScanResult scan = DFU::scan_for_devices(listing_banner() + listing);
    QStringList found_serials;
    QList<int> found_devnums;
    for (const DFU::DeviceItem& item : scan.devices) {
        found_serials << item.serial;
        found_devnums << item.devnum;
    }
    QCOMPARE(found_serials, serials);
    QCOMPARE(found_devnums, devnums);
}

void tst_DeviceOperationFiles::device_info_text_data()
{
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<QString>("text");

    QTest::newRow("not valid") << false << 0x24 << "1.4.2"
                               << "DeviceInfo:\nInvalid";
    QTest::newRow("valid") << true << 0x24 << "1.4.2"
                           << "DeviceInfo:\n\tDevice type:\t36\n\tFW_revision:\t1.4.2\n";
    QTest::newRow("valid, blank identity, no revision") << true << 0x00 << ""
                                                        << "DeviceInfo:\n\tDevice type:\t0\n\tFW_revision:\t\n";
    QTest::newRow("valid, erased type") << true << 0xFF << "0.1"
                                        << "DeviceInfo:\n\tDevice type:\t255\n\tFW_revision:\t0.1\n";
}

void tst_DeviceOperationFiles::device_info_text()
{
    QFETCH(bool, valid);
    QFETCH(int, type);
    QFETCH(QString, revision);
    QFETCH(QString, text);

    DFU::DeviceInfo info;
    info.valid = valid;
    info.device_type = Device::Type(type);
    info.FW_revision = revision;
    QCOMPARE(QString(info), text);

    // Written unquoted, and the stream quotes the next string again.
    QString streamed;
    QDebug(&streamed) << info << QString("next");
    QCOMPARE(streamed, text + " \"next\" ");
}

void tst_DeviceOperationFiles::desired_FW_Info_is_read_once()
{
    const QString path = working_file(Files::desired_FW_fileName_bin);
    QVERIFY(write_file(path, firmware_image("JADE", "1.4.2", 98304)));

    LogCapture log;
    const Device::FW_Info& first = DFU::desired_FW_Info();
    QVERIFY(first.valid);
    QCOMPARE(first.revision, QString("1.4.2"));
    QCOMPARE(log.texts(), QStringList{"Reading desired FW_Info from  \"" + path + "\""});

    QVERIFY(write_file(path, firmware_image("MRBL", "9.9.9", 98304)));
    const Device::FW_Info& second = DFU::desired_FW_Info();
    QCOMPARE(&second, &first);
    QCOMPARE(second.revision, QString("1.4.2"));
    QCOMPARE(second.product.type, Device::Type::JADE);
    QCOMPARE(log.texts().size(), 1);

    // Reading the file directly still sees what it holds now.
    QCOMPARE(DFU::read_FW_Info_from_desired_FW().revision, QString("9.9.9"));
    QFile::remove(path);
}

void tst_DeviceOperationFiles::device_info_crosses_threads()
{
    Carrier carrier;
    DFU::DeviceInfo received;
    int deliveries = 0;
    connect(
        &carrier, &Carrier::carry, this,
        [&](DFU::DeviceInfo info) {
            received = info;
            ++deliveries;
        },
        Qt::QueuedConnection);

    std::unique_ptr<QThread> sender(QThread::create([&] {
        DFU::DeviceInfo info;
        info.valid = true;
        info.FW_revision = "2.0.1";
        info.device_type = Device::Type::OPAL;
        emit carrier.carry(info);
        // The copy was taken at the emission; changing the original afterwards changes nothing.
        info.FW_revision = "changed";
    }));
    sender->start();
    QVERIFY(sender->wait(10000));
    QTRY_COMPARE(deliveries, 1);
    QCOMPARE(QString(received), QString("DeviceInfo:\n\tDevice type:\t30\n\tFW_revision:\t2.0.1\n"));
}

// The device number the listing showed goes with every command after it, where the embedded dfu-util can match it
// (from 0.10 on): a unit put in the place of the listed one with the same serial is then not found at all. Where it
// cannot, its OTP block tells it apart.
void tst_DeviceOperations::commands_name_the_listed_device_number()
{
    Bench bench;
    const QByteArray flash = firmware_image("JADE", "1.0.0") + erased(16384);
    bench.attach("unit1", A, otp_block("JADE"), flash);
    QVERIFY(write_file(bench.unit_dir("unit1") + "/address", "9"));
    const bool numbered = embedded_dfu_util::version() >= QVersionNumber(0, 10);
    QCOMPARE(DFU::can_match_devnum(), numbered);

    const DFU::ScanResult scan = DFU::make_scan();
    QCOMPARE(scan.code, 0);
    QCOMPARE(scan.devices.size(), size_t(1));
    const DFU::DeviceItem item = scan.devices.front();
    QCOMPARE(item.devnum, 9);
    DFU::DeviceInfo info;
    QCOMPARE(DFU::read_device_info(&item, &info).code, 0);
    QCOMPARE(info.devnum, 9);
    Device::OTP_Info otp;
    QCOMPARE(DFU::read_OTP_Info(item, &otp).code, 0);
    QVERIFY(DFU::same_identity(otp, info.OTP));
    const QStringList calls = bench.calls();
    QCOMPARE(calls.size(), 4);
    QCOMPARE(calls.front(), command_table::line(DFU::CmdID::list));
    const QString selection = " -S " + A + (numbered ? QStringLiteral(" -n 9") : QString());
    for (const QString& call : calls.mid(1))
        QVERIFY2(call.endsWith(selection), qPrintable(call));

    // Another product with the same serial, at the next address, as a unit plugged in the other's place.
    const QByteArray other_flash = firmware_image("MRBL", "2.0.0") + erased(16384);
    QDir(bench.unit_dir("unit1")).removeRecursively();
    bench.attach("unit1", A, otp_block("MRBL"), other_flash);
    QVERIFY(write_file(bench.unit_dir("unit1") + "/address", "10"));
    Device::OTP_Info again;
    const DFU::Result reread = DFU::read_OTP_Info(item, &again);
    if (numbered) {
        QVERIFY(reread.code != 0);
        const QString image_path = working_file(Files::desired_FW_fileName_bin);
        QVERIFY(write_file(image_path, firmware_image("JADE", "1.5.0")));
        QVERIFY(DFU::download_FW_to_device(DFU::make_FW_Image(image_path), item) != 0);
        QCOMPARE(bench.flash("unit1"), other_flash);
    } else {
        QCOMPARE(reread.code, 0);
        QCOMPARE(again.product.type, Device::Type::MRBL);
        QVERIFY(!DFU::same_identity(again, info.OTP));
    }
}

void tst_DeviceOperations::commands_reach_only_the_named_unit_data()
{
    QTest::addColumn<bool>("named_unit_attached");

    QTest::newRow("named unit beside another") << true;
    QTest::newRow("named unit gone, another attached") << false;
}

// With more than one unit on the bus, or after the unit was exchanged, every
// command touches the named unit or none at all.
void tst_DeviceOperations::commands_reach_only_the_named_unit()
{
    QFETCH(bool, named_unit_attached);

    Bench bench;
    const QByteArray other_flash = firmware_image("MRBL", "0.9.1") + erased(16384);
    bench.attach("unit1", A, otp_block("MRBL"), other_flash);
    const QByteArray old_flash = firmware_image("JADE", "1.0.0") + erased(16384);
    if (named_unit_attached)
        bench.attach("unit2", B, otp_block("JADE"), old_flash);
    const QByteArray image = firmware_image("JADE", "1.5.0");
    const QString bin_path = working_file(Files::desired_FW_fileName_bin);
    const QString upload_path = working_file(Files::uploaded_FW_fileName_bin);
    QVERIFY(write_file(bin_path, image));
    const DFU::DeviceItem item{B};

    DFU::DeviceInfo info;
    const DFU::Result read = DFU::read_device_info(&item, &info);
    const bool written = DFU::download_FW_to_device(DFU::make_FW_Image(bin_path), item) == 0;
    // Back in DFU mode at once, as if restarted so.
    QFile::remove(bench.unit_dir("unit2") + "/absent-until");
    const bool verified = DFU::upload_and_compare_FW_bin(DFU::make_FW_Image(bin_path), upload_path, item);

    QCOMPARE(bench.flash("unit1"), other_flash);
    for (const QString& call : bench.calls())
        QVERIFY2(call.endsWith(" -S " + B), qPrintable(call));
    QCOMPARE(bench.calls().size(), named_unit_attached ? 4 : 3);
    QCOMPARE(read.code == 0, named_unit_attached);
    QCOMPARE(written, named_unit_attached);
    QCOMPARE(verified, named_unit_attached);
    if (named_unit_attached) {
        QCOMPARE(info.device_type, Device::Type::JADE);
        QCOMPARE(info.serial, B);
        QCOMPARE(bench.flash("unit2").left(image.size()), image);
    } else {
        QVERIFY(!info.valid);
        QVERIFY(info.serial.isEmpty());
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    {
        tst_DeviceOperationFiles files;
        failures += QTest::qExec(&files, argc, argv);
    }
    {
        tst_DeviceOperations operations;
        failures += QTest::qExec(&operations, argc, argv);
    }
    return failures;
}

#include "tst_device_operations.moc"
