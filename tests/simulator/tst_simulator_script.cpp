// The installed simulator script run as the tool runs it: its banner, its named configurations as dfu-util reports
// them, its state directory and its choice of timing.
#include "command_table.h"
#include "device/fw_info.h"
#include "device/otp_info.h"
#include "device/product_catalogue.h"
#include "sim_support.h"

#include "dfu_util_banner.h"
#include "embedded_dfu_util.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace sim_support;

namespace {

// The script's switches come first and the rest goes last: command("setup_prepared_config",
// {"busy"}) gives --dfu-util-command setup_prepared_config --fast-progress busy. Only a test that
// passes fast = false runs the script without --fast-progress.
QStringList command(const QString& word, const QStringList& rest, bool fast = true)
{
    QStringList args{"--dfu-util-command", word};
    if (fast)
        args << "--fast-progress";
    return args + rest;
}

// The script told the word, then the arguments the tool gives that command, then the tail the tool appends.
QStringList tool_command(const QString& word, DFU::CmdID id, const QStringList& tail = {}, bool fast = true)
{
    return command(word, command_table::args(id) + tail, fast);
}

// A script run against the state directory.
Run sim(const QString& state, const QStringList& args, QList<QPair<QString, QString>> env = {})
{
    // Sets the state directory for each run made through here, so tests of the default directory
    // call run() directly with default_dir_in() instead.
    env.prepend({"VUNIT_STATE_DIR", state});
    return run(script(), args, env);
}

// Script runs that find the default state directory in runtime: the user's runtime directory, or on Windows the
// local application data.
QList<QPair<QString, QString>> default_dir_in(const QString& runtime)
{
#ifdef Q_OS_WIN
    // Windows programs expect backslashes in this variable. The script may then print the path in
    // either spelling, which is why the refusal tests accept both.
    return {{"VUNIT_STATE_DIR", ""}, {"LOCALAPPDATA", QDir::toNativeSeparators(runtime)}};
#else
    return {{"VUNIT_STATE_DIR", ""}, {"XDG_RUNTIME_DIR", runtime}};
#endif
}

// The default state directory in runtime
QString default_state_dir_in(const QString& runtime)
{
#ifdef Q_OS_WIN
    return runtime + QStringLiteral("/quorvel-simulator");
#else
    // The user's number is part of the name: for user 1000 the directory is
    // quorvel-simulator-1000.
    return runtime + QStringLiteral("/quorvel-simulator-%1").arg(getuid());
#endif
}

// Everything under a directory, links not followed: each entry's relative path, kind and content, in name order.
QStringList snapshot(const QString& dir)
{
    // Two snapshots are equal only if no entry was added, removed, renamed, retargeted or given
    // other content. Modes, owners and times are not recorded, so a change in those alone does not
    // show.
    QStringList entries;
    // Hidden brings in names with a leading dot, such as the unit marker, and System brings in
    // links whose target does not exist. Without them a change to either would go unnoticed.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString entry = QDir(dir).relativeFilePath(path);
        // Links are tested first because isDir() follows them: a link to a directory would
        // otherwise be recorded as "unit-5/", the same as a real directory. The results look like
        // "unit-5 -> /target", "notes/" and "readme.txt <sha1>".
        if (info.isSymLink())
            entry += " -> " + info.symLinkTarget();
        else if (info.isDir())
            entry += "/";
        else
            entry += " " + QCryptographicHash::hash(read_file(path), QCryptographicHash::Sha1).toHex();
        entries << entry;
    }
    // The iterator promises no order, so without sorting two snapshots of the same tree could
    // differ.
    entries.sort();
    return entries;
}

// The configurations the script offers.
QStringList prepared_configs()
{
    // The state directory serves this one run and is deleted on return. The exit code is not
    // looked at here; a caller has to check that the names it needs are in the list.
    QTemporaryDir dir;
    const Run r = run(script(), {"--dfu-util-command", "list_prepared_configs"}, {{"VUNIT_STATE_DIR", dir.path()}});
    // One name per line; the empty piece after the last newline is dropped.
    return QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
}

// A file of this name tells a simulated unit from a directory of the user's. It counts only as a
// regular file inside a real directory: the loading tests replace the file, or the directory, with
// a link and expect the script to keep its hands off.
const char* const unit_marker = ".simulated-unit";

} // namespace

// Qt Test calls the slots in the order declared, each once for every row of its _data slot. The
// class has no fields, and each test that runs the script works in a temporary directory of its
// own, so tests can be added, moved or run singly.
class tst_SimulatorScript : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void version_banner_data();
    void version_banner();
    void configurations_data();
    void configurations();
    void configurations_of_an_image_data();
    void configurations_of_an_image();
    void downloads_data();
    void downloads();
    void default_state_dir();
    void default_state_dir_refused_data();
    void default_state_dir_refused();
    void loading_replaces_units_only();
    void loading_keeps_what_is_not_a_simulated_unit();
    void loading_stops_at_a_name_taken_data();
    void loading_stops_at_a_name_taken();
    void switching_configurations_changes_the_serial();
    void busy_unit_is_free_after_its_time();
    void timing_data();
    void timing();
    void usage_errors_data();
    void usage_errors();
    void without_command_word_it_is_dfu_util();
    void caller_library_path_does_not_replace_the_unit();
};

// Runs before all tests; a failure here makes Qt Test skip them, so a missing program shows as one
// failure rather than one per row.
void tst_SimulatorScript::initTestCase()
{
    QVERIFY2(QFileInfo(script()).isExecutable(), qPrintable(script()));
    QVERIFY(QFileInfo(embedded(dfu_util_name())).isExecutable());
}

void tst_SimulatorScript::version_banner_data()
{
    QTest::addColumn<QStringList>("args");

    // The last argument leaves out --fast-progress; the next row has it, and must give the same
    // banner.
    QTest::newRow("as the tool runs it") << tool_command("version", DFU::CmdID::version, {}, false);
    QTest::newRow("fast progress") << tool_command("version", DFU::CmdID::version, {}, true);
    QTest::newRow("word alone") << QStringList{"--dfu-util-command", "version"};
}

void tst_SimulatorScript::version_banner()
{
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    // The directory named here does not exist yet, since asking for the version needs no units.
    const Run r = sim(dir.path() + "/state", args);
    QVERIFY_RAN(r);
    QCOMPARE(QString::fromUtf8(r.out), QString(QUORVEL_DFU_UTIL_BANNER));
    // The real dfu-util is run without the script as a second reference. The comparison with the
    // header's text shows that the header is up to date, and the one of the raw bytes that the
    // script adds and drops nothing.
    const Run direct = run(embedded(dfu_util_name()), command_table::args(DFU::CmdID::version));
    QVERIFY2(direct.code == 0, direct.err.constData());
    QCOMPARE(r.out, direct.out);
}

void tst_SimulatorScript::configurations_data()
{
    // Here identifiable means that the first uploads of the OTP area and of the firmware's head
    // succeed. The columns after it are compared only if the test gets as far as parsing the
    // files, so rows that end earlier fill them with 0, false and "".
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("identifiable");
    QTest::addColumn<int>("otp_type");
    QTest::addColumn<bool>("otp_blank");
    QTest::addColumn<bool>("fw_valid");
    QTest::addColumn<int>("fw_type");
    QTest::addColumn<QString>("fw_revision");

    const bool A = true;
    // Product types travel as int, so that the enumeration needs no registration as a column type.
    const int jade = int(Device::Type::JADE);
    QTest::newRow("upgradable") << "upgradable" << A << true << jade << false << true << jade << "1.3.0";
    QTest::newRow("up-to-date") << "up-to-date" << A << true << jade << false << true << jade << "1.4.2";
    // Only the OTP side is affected: it reads as blank and of no type, while the firmware still
    // names its product.
    QTest::newRow("blank-otp") << "blank-otp" << A << true << int(Device::Type::invalid) << true << true << jade
                               << "1.3.0";
    QTest::newRow("other-product") << "other-product" << A << true << int(Device::Type::MRBL) << false << true
                                   << int(Device::Type::MRBL) << "2.0.1";
    // A type byte without a catalogue row reads as a unit not in use
    QTest::newRow("unknown-type") << "unknown-type" << A << true << int(Device::Type::invalid) << false << true
                                  << int(Device::Type::unknown) << "1.0.0";
    // With fw_valid false the type and revision are not compared.
    QTest::newRow("no-firmware") << "no-firmware" << A << true << jade << false << false << int(Device::Type::invalid)
                                 << "";
    // Both units are listed, but the uploads fail because dfu-util does not choose between two
    // devices that match.
    QTest::newRow("two-units") << "two-units" << true << false << 0 << false << false << 0 << "";
    QTest::newRow("no-unit") << "no-unit" << false << false << 0 << false << false << 0 << "";
    QTest::newRow("no-serial") << "no-serial" << true << true << jade << false << true << jade << "1.3.0";
    // This row and the two after it expect what "upgradable" gives, as their faults appear only
    // during or after a download; downloads() covers those. For verify-differs the altered byte is
    // at offset 4096, beyond the 2048 bytes read here.
    QTest::newRow("download-fails") << "download-fails" << A << true << jade << false << true << jade << "1.3.0";
    QTest::newRow("unplugged-during-download")
        << "unplugged-during-download" << A << true << jade << false << true << jade << "1.3.0";
    QTest::newRow("verify-differs") << "verify-differs" << A << true << jade << false << true << jade << "1.3.0";
    // The configuration has a unit, but dfu-util cannot open it: the listing is empty and the
    // reason is on the error stream.
    QTest::newRow("access-denied") << "access-denied" << false << false << 0 << false << false << 0 << "";
    QTest::newRow("no-driver") << "no-driver" << false << false << 0 << false << false << 0 << "";
    // Listing needs no access to the memory, so the unit shows up although both uploads are
    // refused.
    QTest::newRow("read-protected") << "read-protected" << A << false << 0 << false << false << 0 << "";
    QTest::newRow("starts-in-error") << "starts-in-error" << A << true << jade << false << true << jade << "1.3.0";
    // identified once the other program has let go of it
    QTest::newRow("busy") << "busy" << A << false << jade << false << true << jade << "1.3.0";
}

// Each configuration as the tool's scan and identification see it, through the real dfu-util.
void tst_SimulatorScript::configurations()
{
    QFETCH(QString, name);
    QFETCH(bool, listed);
    QFETCH(bool, identifiable);
    QFETCH(int, otp_type);
    QFETCH(bool, otp_blank);
    QFETCH(bool, fw_valid);
    QFETCH(int, fw_type);
    QFETCH(QString, fw_revision);

    QTemporaryDir dir;
    const QString state = dir.path() + "/state";
    // This run also creates the state directory. The configuration's own directory is the
    // reference for the comparisons that follow.
    QVERIFY_RAN(sim(state, command("setup_prepared_config", {name})));
    QCOMPARE(units_in(state), units_in(configuration(name)));

    const Run list = sim(state, tool_command("list", DFU::CmdID::list));
    QVERIFY_RAN(list);
    // A row that is not listed must give an empty list even if its configuration contains a unit,
    // as access-denied does.
    QCOMPARE(listed_serials(QString::fromUtf8(list.out)), listed ? serials_in(configuration(name)) : QStringList());
    if (name == "access-denied" || name == "no-driver")
        QVERIFY2(list.err.contains("Cannot open DFU device 0483:df11"), list.err.constData());

    const QString otp = dir.path() + "/otp.bin";
    const QString head = dir.path() + "/head.bin";
    // For no-unit the list is empty and value(0) gives an empty name instead of failing. The path
    // is then just the state directory, and that row returns before any file of a unit is
    // compared.
    const QString unit = state + "/" + units_in(state).value(0);
    // Both files are read before the first upload, since that run may change them: it removes
    // dfu-state for a unit that starts in error.
    const QByteArray flash_before = read_file(unit + "/flash.bin");
    const QByteArray state_before = read_file(unit + "/dfu-state");
    // The order matters for starts-in-error: only the first run that opens the unit finds the
    // error, so the checks below look at the OTP upload.
    Run otp_upload = sim(state, tool_command("upload_OTP", DFU::CmdID::upload_OTP, {otp}));
    Run head_upload = sim(state, tool_command("upload_FW", DFU::CmdID::upload_FW_info, {head}));
    if (name == "starts-in-error") {
        // kept from a run before, cleared by the first run that opens the unit
        QCOMPARE(state_before, QByteArray("10 10\n"));
        const QString said = QString::fromUtf8(otp_upload.out);
        // The first status is wanted because dfu-util reports the status again after clearing it,
        // and a later report no longer shows the error.
        const embedded_dfu_util::Status first = embedded_dfu_util::first_status(said);
        QVERIFY2(first.state == "dfuERROR" && first.status == 10 &&
                     said.contains("Clearing status", Qt::CaseInsensitive),
                 otp_upload.out.constData());
        // Once cleared the error must not come back, so the file that carried it from run to run
        // has to be gone.
        QVERIFY(!QFile::exists(unit + "/dfu-state"));
    }
    if (!identifiable) {
        QCOMPARE(otp_upload.code, 74);
        QCOMPARE(head_upload.code, 74);
        // a read-protected unit refuses the first block, after dfu-util has made the file
        QCOMPARE(read_file(otp), QByteArray());
        // For the other rows the upload fails before dfu-util creates its output, so no file may
        // exist at all.
        QCOMPARE(QFile::exists(otp), name == "read-protected");
        if (name == "read-protected") {
            // An attempt to read must neither lift the protection nor touch the flash behind it.
            QVERIFY(QFile::exists(unit + "/read-protected"));
            QCOMPARE(read_file(unit + "/flash.bin"), flash_before);
        }
        // Only a busy unit becomes readable later, so the other rows end here and busy goes on to
        // the checks they skip.
        if (name != "busy")
            return;
        QVERIFY2(otp_upload.err.contains("Cannot claim interface"), otp_upload.err.constData());
        QVERIFY2(head_upload.err.contains("Cannot claim interface"), head_upload.err.constData());
        // the other program ends, and the unit is free
        QVERIFY(QFile::remove(unit + "/held-ms"));
        // The old file is removed before each attempt because dfu-util does not write an upload
        // over an existing file. The result is also stored in otp_upload, which the checks after
        // this block read.
        const auto upload_OTP_again = [&] {
            QFile::remove(otp);
            otp_upload = sim(state, tool_command("upload_OTP", DFU::CmdID::upload_OTP, {otp}));
            return otp_upload.code;
        };
        // The macro runs the upload again until it returns 0 or five seconds have passed, as the
        // holder may need a moment to let go.
        QTRY_COMPARE_WITH_TIMEOUT(upload_OTP_again(), 0, 5000);
        head_upload = sim(state, tool_command("upload_FW", DFU::CmdID::upload_FW_info, {head}));
    }
    QVERIFY2(otp_upload.code == 0, otp_upload.err.constData());
    QVERIFY2(head_upload.code == 0, head_upload.err.constData());
    // The upload covers the first 512 bytes of the unit's OTP file and the first 2048 of its
    // flash, so only those parts are compared.
    QCOMPARE(read_file(otp), read_file(unit + "/otp.bin").left(512));
    QCOMPARE(read_file(head), read_file(unit + "/flash.bin").left(2048));

    // The uploaded files go through the parsers of the device code, which ties the simulator's
    // data to the format those parsers accept.
    const Device::OTP_Info otp_info = Device::make_OTP_Info(otp);
    QCOMPARE(int(otp_info.product.type), otp_type);
    QCOMPARE(otp_info.blank, otp_blank);
    const Device::FW_Info fw_info = Device::make_FW_Info(head);
    QCOMPARE(fw_info.valid, fw_valid);
    // Type and revision mean something only for a valid information block.
    if (fw_valid) {
        QCOMPARE(int(fw_info.product.type), fw_type);
        QCOMPARE(fw_info.revision, fw_revision);
    }
    if (name == "up-to-date") {
        // Only the first image.size() bytes are compared, as the flash is larger than the image.
        // Configurations made from another image than the embedded one fail here.
        const QByteArray image = read_file(embedded("firmware.bin"));
        QCOMPARE(read_file(unit + "/flash.bin").left(image.size()), image);
    }
    // 1024 * 1024 is 1048576, the limit that configurations_of_an_image() checks the maker
    // against.
    QCOMPARE(QFileInfo(unit + "/flash.bin").size(), qint64(1024 * 1024));
}

void tst_SimulatorScript::configurations_of_an_image_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("made");
    // The limit is inclusive: 1048576 bytes fill the flash exactly and pass, and one byte more is
    // the smallest size refused.
    QTest::newRow("as large as the flash") << 1048576 << true;
    QTest::newRow("one byte larger than the flash") << 1048577 << false;
    QTest::newRow("twice the flash") << 2 * 1048576 << false;
}

// The configurations hold the image the tool carries in a flash of the unit's size; an image that does not fit
// fails the build with a message, before anything is written.
void tst_SimulatorScript::configurations_of_an_image()
{
    QFETCH(int, size);
    QFETCH(bool, made);
#ifdef Q_OS_WIN
    QSKIP("the configurations are made by the building machine's sh, before the tests run");
#endif
    QTemporaryDir dir;
    const QString image = dir.filePath("firmware.bin");
    QByteArray bytes = read_file(embedded("firmware.bin"));
    // Padding the real firmware keeps its beginning intact, so the size is the only thing that
    // differs between rows. This relies on the embedded image being no larger than the smallest
    // size in the table.
    bytes.append(QByteArray(size - bytes.size(), '\x5a'));
    QVERIFY(write_file(image, bytes));
    const QString outdir = dir.filePath("configurations");
    QProcess maker;
    maker.setProcessChannelMode(QProcess::SeparateChannels);
    maker.start("sh", {QStringLiteral(QUORVEL_SIMULATOR_DIR "/make_configurations.sh"),
                       QStringLiteral(QUORVEL_MKFIRMWARE), image, outdir});
    // Also false if sh could not be started, so that case fails here. The limit is two minutes
    // because the maker writes every configuration, not only the one checked.
    QVERIFY(maker.waitForFinished(120000));
    const QString err = QString::fromLocal8Bit(maker.readAllStandardError());
    // The exit code means something only after a normal exit, so this is checked first.
    QCOMPARE(maker.exitStatus(), QProcess::NormalExit);
    if (made) {
        QVERIFY2(maker.exitCode() == 0, qPrintable(err));
        // At the largest size the image leaves no room for filling, so the whole file must equal
        // it.
        QCOMPARE(read_file(outdir + "/up-to-date/unit-1/flash.bin"), bytes);
    } else {
        QCOMPARE(maker.exitCode(), 1);
        QVERIFY2(err.contains(QStringLiteral("%1 holds %2 bytes, more than the 1048576 bytes of the unit's flash")
                                  .arg(image)
                                  .arg(size)),
                 qPrintable(err));
        // The output directory itself must be absent, which shows that the size was checked before
        // anything was created.
        QVERIFY(!QFileInfo::exists(outdir));
    }
    // nothing is left beside it
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             made ? QStringList({"configurations", "firmware.bin"}) : QStringList({"firmware.bin"}));
}

void tst_SimulatorScript::downloads_data()
{
    // The column listed_after tells whether the unit is on the bus in a listing made right after
    // the download, which is not the same as success: a unit that took its firmware leaves the
    // bus, while one that refused it stays.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<bool>("listed_after");
    QTest::addColumn<bool>("flash_holds_image");

    QTest::newRow("upgradable") << "upgradable" << true << false << true;
    QTest::newRow("download-fails") << "download-fails" << false << true << false;
    // The unit is gone and its flash is incomplete, so dfu-util reports a failure.
    QTest::newRow("unplugged-during-download") << "unplugged-during-download" << false << false << false;
    // The download itself succeeds and the flash is right; the fault appears only when the unit is
    // read back.
    QTest::newRow("verify-differs, written in full") << "verify-differs" << true << false << true;
}

void tst_SimulatorScript::downloads()
{
    QFETCH(QString, name);
    QFETCH(bool, succeeds);
    QFETCH(bool, listed_after);
    QFETCH(bool, flash_holds_image);

    QTemporaryDir dir;
    const QString state = dir.path() + "/state";
    QVERIFY_RAN(sim(state, command("setup_prepared_config", {name})));
    const QByteArray image = read_file(embedded("firmware.bin"));
    // The read-back below takes 8192 bytes and compares all of them with the image, so a shorter
    // image would have nothing to compare with.
    QVERIFY(image.size() > 8192);
    // Long enough that a unit which left is still away when listed next
    QVERIFY(write_file(state + "/unit-1/leave-ms", "600000\n"));

    const Run down = sim(state, tool_command("download_FW", DFU::CmdID::download_FW, {embedded("firmware.bin")}));
    // Only success or failure is compared; the particular code of a failure is left open.
    QCOMPARE(down.code == 0, succeeds);
    const Run list = sim(state, tool_command("list", DFU::CmdID::list));
    QCOMPARE(listed_serials(QString::fromUtf8(list.out)).size(), listed_after ? 1 : 0);

    const QByteArray flash = read_file(state + "/unit-1/flash.bin");
    QCOMPARE(flash.left(image.size()) == image, flash_holds_image);
    if (name == "verify-differs") {
        // What the unit reads back differs from what it holds, in one byte beyond the information block.
        QVERIFY(QFile::remove(state + "/unit-1/absent-until"));
        // With absent-until removed the unit is back at once instead of after the 600 seconds set
        // above, so it can be read.
        const QString back = dir.path() + "/back.bin";
        // The -s option takes address:length, here 8192 bytes from the start of the flash, so that
        // offset 4096 lies in the middle of what is read.
        QCOMPARE(
            sim(state, tool_command("upload_FW", DFU::CmdID::upload_FW, {"-s", "0x08000000:8192", "-U", back})).code,
            0);
        const QByteArray read_back = read_file(back);
        QCOMPARE(read_back.size(), 8192);
        QCOMPARE(read_back.left(4096), image.left(4096));
        // The byte comes back with every bit inverted: a stored 0x5a reads as 0xa5. The outer cast
        // is needed because ~ works on an int and gives 0xffffffa5, which would never equal a
        // byte.
        QCOMPARE(quint8(read_back[4096]), quint8(~quint8(image[4096])));
        // Together with the two checks before, this covers the whole read: 4096 + 1 + 4095 = 8192
        // bytes.
        QCOMPARE(read_back.mid(4097), image.mid(4097, 8192 - 4097));
    }
}

void tst_SimulatorScript::default_state_dir()
{
    QTemporaryDir runtime;
    // Nothing exists at this path yet; the first run has to create the directory and load a
    // configuration into it.
    const QString state = default_state_dir_in(runtime.path());
    const QList<QPair<QString, QString>> env = default_dir_in(runtime.path());

#ifdef Q_OS_UNIX
    // Private whatever the caller's umask
    const mode_t umask_before = ::umask(0);
    // The script inherits the umask, so it has to run between the two umask calls. The old value
    // is restored straight after, so that files made later get their usual modes.
    const Run list = run(script(), tool_command("list", DFU::CmdID::list), env);
    ::umask(umask_before);
    struct stat made
    { };
    // lstat does not follow links, so a link to a directory would fail the S_ISDIR check.
    QCOMPARE(::lstat(QFile::encodeName(state).constData(), &made), 0);
    QVERIFY(S_ISDIR(made.st_mode));
    // With a umask of 0 a plain mkdir would give 0777, so this holds only if the script sets the
    // mode itself. The mask 07777 takes in the set-id and sticky bits too.
    QCOMPARE(made.st_mode & 07777, mode_t(0700));
    QCOMPARE(made.st_uid, ::geteuid());
#else
    // inside the user's own profile, which is private to the user
    const Run list = run(script(), tool_command("list", DFU::CmdID::list), env);
    QVERIFY(QFileInfo(state).isDir());
#endif
    QVERIFY_RAN(list);
    // A directory the script has just made starts with the units of "upgradable".
    QCOMPARE(listed_serials(QString::fromUtf8(list.out)), serials_in(configuration("upgradable")));
    QCOMPARE(units_in(state), QStringList{"unit-1"});
    QCOMPARE(read_file(state + "/unit-1/flash.bin"), read_file(configuration("upgradable") + "/unit-1/flash.bin"));

    // Once there, the directory is the user's: a configuration without units stays without.
    const Run emptied = run(script(), command("setup_prepared_config", {"no-unit"}), env);
    QVERIFY2(emptied.code == 0, emptied.err.constData());
    const Run again = run(script(), tool_command("list", DFU::CmdID::list), env);
    QVERIFY_RAN(again);
    // The default configuration is loaded because the directory is missing, not because it has no
    // units; otherwise unit-1 would be back here.
    QVERIFY(listed_serials(QString::fromUtf8(again.out)).isEmpty());
    QVERIFY(QFileInfo(state).isDir());
}

void tst_SimulatorScript::default_state_dir_refused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    // The reason must follow the directory's path in the message, parted by one space.
    QTest::newRow("a file") << "file"
                            << "is not a directory";
#ifdef Q_OS_UNIX
    QTest::newRow("link to a directory of the user's") << "link"
                                                       << "is a symbolic link";
    QTest::newRow("link to nothing") << "dangling link"
                                     << "is a symbolic link";
    QTest::newRow("another user's directory") << "foreign"
                                              << "belongs to another user";
    // The digits at the end of the kind choose the mode that the test sets.
    QTest::newRow("a directory others may write into") << "writable 777"
                                                       << "can be written by other users (mode 777)";
    QTest::newRow("a directory its group may write into") << "writable 770"
                                                          << "can be written by other users (mode 770)";
#endif
}

// Neither a listing nor a loading uses a default directory that is not the user's own, and nothing in it or
// behind it changes.
void tst_SimulatorScript::default_state_dir_refused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QTemporaryDir runtime;
    const QString state = default_state_dir_in(runtime.path());
    // What the user keeps elsewhere, with a subdirectory that a loading would have taken for a unit
    const QString photos = runtime.path() + "/photos";
    QVERIFY(QDir().mkpath(photos + "/2026"));
    QVERIFY(write_file(photos + "/2026/beach.jpg", "a picture"));
    QVERIFY(write_file(photos + "/list.txt", "beach.jpg\n"));

    if (kind == "file") {
        QVERIFY(write_file(state, "units\n"));
    }
#ifdef Q_OS_UNIX
    if (kind == "link") {
        QVERIFY(QFile::link(photos, state));
    } else if (kind == "dangling link") {
        // The target does not exist. A script that created the directory through the link would
        // add "gone" to the runtime directory, and the snapshot would show it.
        QVERIFY(QFile::link(runtime.path() + "/gone", state));
    } else if (kind == "foreign") {
        if (::geteuid() != 0)
            QSKIP("giving a directory to another user needs root; run the test as root to check this case");
        // The content is a valid set of units and remains the user's; only the directory itself
        // changes hands, so its owner is the one reason to refuse it.
        QVERIFY(copy_tree(configuration("two-units"), state));
        QCOMPARE(::chown(QFile::encodeName(state).constData(), 65534, 65534), 0);
    } else if (kind.startsWith("writable")) {
        QVERIFY(copy_tree(configuration("two-units"), state));
        // chmod sets the mode exactly, whereas a mode given at creation would be cut down by the
        // umask.
        QCOMPARE(::chmod(QFile::encodeName(state).constData(), kind.endsWith("777") ? 0777 : 0770), 0);
    }
#endif
    // Taken after the setup and before the first run, so every difference later comes from the
    // script.
    const QStringList before = snapshot(runtime.path());

    // The output file lies inside the directory covered by the snapshot, so an upload that got far
    // enough to create it would show as a change.
    const QString otp = runtime.path() + "/otp.bin";
    for (const QStringList& args :
         {tool_command("list", DFU::CmdID::list), command("setup_prepared_config", {"upgradable"}),
          tool_command("upload_OTP", DFU::CmdID::upload_OTP, {otp})}) {
        const Run r = run(script(), args, default_dir_in(runtime.path()));
        QCOMPARE(r.code, 1);
        // Nothing may reach the output stream, where the caller looks for dfu-util's report; the
        // reason goes to the error stream.
        QVERIFY(r.out.isEmpty());
        QVERIFY2(QString::fromUtf8(r.err).contains(QDir::toNativeSeparators(state) + " " + reason) ||
                     QString::fromUtf8(r.err).contains(state + " " + reason),
                 r.err.constData());
        // The message has to name the variable with which the user can choose another directory.
        QVERIFY2(r.err.contains("VUNIT_STATE_DIR"), r.err.constData());
        // Compared after each command, so a failure points to the command that made the change.
        QCOMPARE(snapshot(runtime.path()), before);
    }
    // The banner needs no units: the tool's check of its dfu-util still passes
    const Run version =
        run(script(), tool_command("version", DFU::CmdID::version, {}, false), default_dir_in(runtime.path()));
    QVERIFY_RAN(version);
    QCOMPARE(QString::fromUtf8(version.out), QString(QUORVEL_DFU_UTIL_BANNER));
    QCOMPARE(snapshot(runtime.path()), before);
}

void tst_SimulatorScript::loading_replaces_units_only()
{
    QTemporaryDir dir;
    // The temporary directory itself is the state directory here, so it exists and has units
    // before the loading.
    QVERIFY(copy_tree(configuration("two-units"), dir.path()));
    QVERIFY(write_file(dir.path() + "/timing", "fast\n"));
    QVERIFY(write_file(dir.path() + "/unit-2/fault-slow", "5\n"));

    QVERIFY_RAN(sim(dir.path(), command("setup_prepared_config", {"no-serial"})));
    // The new configuration has one unit, so unit-2 goes, together with the fault file put into
    // it.
    QCOMPARE(units_in(dir.path()), QStringList{"unit-1"});
    // A unit is replaced as a whole, not written over: a serial file left from the old unit-1
    // would make this one look like a unit with a serial number.
    QVERIFY(!QFile::exists(dir.path() + "/unit-1/serial"));
    // The timing setting belongs to the state directory and not to a unit, so it outlives a
    // loading.
    QCOMPARE(read_file(dir.path() + "/timing"), QByteArray("fast\n"));
    // Nothing of the loading is left behind for the virtual unit to trip over.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"timing", "unit-1"}));
}

// A directory named in VUNIT_STATE_DIR may hold anything of the user's: loadings replace the simulated units in it
// and leave the rest, also what looks like a unit.
void tst_SimulatorScript::loading_keeps_what_is_not_a_simulated_unit()
{
    QTemporaryDir dir;
    const QString state = dir.path() + "/state";
    const QString elsewhere = dir.path() + "/elsewhere";
    QVERIFY(QDir().mkpath(state + "/notes/2026"));
    QVERIFY(write_file(state + "/notes/2026/todo.txt", "upgrade\n"));
    QVERIFY(write_file(state + "/readme.txt", "mine\n"));
    QVERIFY(QDir().mkpath(state + "/unit-9"));
    // Has the name and a file of a unit, but no marker, so it counts as the user's.
    QVERIFY(write_file(state + "/unit-9/serial", "HANDMADE0001\n"));
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(write_file(elsewhere + "/" + unit_marker, "not a unit\n"));
    QVERIFY(write_file(elsewhere + "/keep.txt", "keep\n"));
#ifdef Q_OS_UNIX
    // A link to a directory of the user's that holds a file of the marker's name
    QVERIFY(QFile::link(elsewhere, state + "/unit-5"));
    // Just the entries that units_in() reports: it takes any directory, also through a link, but
    // not a file such as readme.txt.
    const QStringList users_entries{"notes", "unit-5", "unit-9"};
#else
    const QStringList users_entries{"notes", "unit-9"};
#endif
    // Taken before any loading, so it holds the user's entries and no simulated units.
    const QStringList users_state = snapshot(state);
    const QStringList users_elsewhere = snapshot(elsewhere);

    // The order matters: no-unit comes last and removes the simulated units of the ones before, so
    // the state directory can be compared with the snapshot taken at the start.
    for (const QString& name : QStringList{"two-units", "upgradable", "no-serial", "no-unit"}) {
        QVERIFY_RAN(sim(state, command("setup_prepared_config", {name})));
        QStringList expected = units_in(configuration(name)) + users_entries;
        // The two lists are joined and have to be put in name order: unit-1 and unit-2 belong
        // between notes and unit-5.
        expected.sort();
        QCOMPARE(units_in(state), expected);
    }
    QCOMPARE(snapshot(state), users_state);
    QCOMPARE(snapshot(elsewhere), users_elsewhere);
}

void tst_SimulatorScript::loading_stops_at_a_name_taken_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("a directory without the marker") << "unmarked";
    QTest::newRow("a file") << "file";
#ifdef Q_OS_UNIX
    QTest::newRow("a link to a simulated unit") << "link";
    QTest::newRow("a marker that is a link") << "marker link";
    QTest::newRow("another user's simulated unit") << "foreign";
#endif
}

// A unit of the configuration whose name is taken by something that is not a simulated unit stops the loading
// before anything changes: the simulated unit-2 stays too.
void tst_SimulatorScript::loading_stops_at_a_name_taken()
{
    QFETCH(QString, kind);

    QTemporaryDir dir;
    const QString state = dir.path() + "/state";
    // Both configurations have a unit-1, so loading "upgradable" over "two-units" needs this very
    // name.
    const QString unit = state + "/unit-1";
    QVERIFY(copy_tree(configuration("two-units"), state));
    if (kind == "unmarked") {
        QVERIFY(QFile::remove(unit + "/" + unit_marker));
    } else if (kind == "file") {
        QVERIFY(QDir(unit).removeRecursively());
        QVERIFY(write_file(unit, "mine\n"));
    }
#ifdef Q_OS_UNIX
    else if (kind == "link") {
        // The unit is moved out whole, marker included, and linked back: what the link leads to is
        // a simulated unit, yet the link itself is not one.
        QVERIFY(QDir().rename(unit, dir.path() + "/unit-1"));
        QVERIFY(QFile::link(dir.path() + "/unit-1", unit));
    } else if (kind == "marker link") {
        // The directory is real and the name is right, but the marker is a link, which does not
        // count.
        QVERIFY(QFile::remove(unit + "/" + unit_marker));
        QVERIFY(write_file(dir.path() + "/marker", "mine\n"));
        QVERIFY(QFile::link(dir.path() + "/marker", unit + "/" + unit_marker));
    } else if (kind == "foreign") {
        if (::geteuid() != 0)
            QSKIP("giving a directory to another user needs root; run the test as root to check this case");
        // Only the unit's directory gets another owner; its marker is in place, so the owner alone
        // has to stop the loading.
        QCOMPARE(::chown(QFile::encodeName(unit).constData(), 65534, 65534), 0);
    }
#endif
    // Covers the directory above the state directory, so that the targets of the links are watched
    // as well.
    const QStringList before = snapshot(dir.path());

    const Run r = sim(state, command("setup_prepared_config", {"upgradable"}));
    QCOMPARE(r.code, 1);
    QVERIFY2(QString::fromUtf8(r.err).contains(QDir::toNativeSeparators(unit) + " is not a unit the simulator made") ||
                 QString::fromUtf8(r.err).contains(unit + " is not a unit the simulator made"),
             r.err.constData());
    QCOMPARE(snapshot(dir.path()), before);
}

// Each configuration's units have serial numbers of their own, so that the tool, which reads a unit again only when
// its serial is new, takes a switch of configurations for another unit plugged in.
void tst_SimulatorScript::switching_configurations_changes_the_serial()
{
    QTemporaryDir dir;
    const QString state = dir.path() + "/state";
    // The names come from the script, so a configuration added later takes part without a change
    // here.
    const QStringList names = prepared_configs();
    // Guards against an empty or cut-off list, with which the loop would check little or nothing.
    QVERIFY(names.contains("upgradable") && names.contains("up-to-date") && names.contains("two-units"));

    // Maps each serial number to the configuration it was listed for, so that a clash can name
    // both.
    QMap<QString, QString> seen_in;
    for (const QString& name : names) {
        QVERIFY_RAN(sim(state, command("setup_prepared_config", {name})));
        const Run list = sim(state, tool_command("list", DFU::CmdID::list));
        QVERIFY_RAN(list);
        for (const QString& serial : listed_serials(QString::fromUtf8(list.out))) {
            // A unit without a serial number is never identified
            if (serial == "UNKNOWN")
                continue;
            // The number is entered right after this check, so two units of the same configuration
            // sharing one are caught too.
            QVERIFY2(!seen_in.contains(serial),
                     qPrintable(QString("%1 listed for %2 and for %3").arg(serial, seen_in.value(serial), name)));
            seen_in.insert(serial, name);
        }
    }
    // Every configuration with a listed unit has taken part: all but no-unit, and the units the listing cannot open
    // (access-denied, no-driver, busy-windows)
    QVERIFY2(seen_in.size() >= names.size() - 4, qPrintable(QStringList(seen_in.keys()).join(' ')));
}

// The other program of "busy" holds the unit for held-ms after the loading, then lets go and says so by removing
// held-ms. Run from a copy of the simulator whose configuration holds it for a short while.
void tst_SimulatorScript::busy_unit_is_free_after_its_time()
{
    QTemporaryDir dir;
    const QString copy = dir.path() + "/simulator";
    // The copy lets the test change held-ms without touching the simulator that the other tests
    // run.
    QVERIFY(copy_tree(QStringLiteral(QUORVEL_SIMULATOR_DIR), copy));
    // Takes the permissions from the installed script, as the copy has to be executable to be run
    // directly.
    QVERIFY(QFile::setPermissions(copy + "/" + script_name(), QFile::permissions(script())));
    QVERIFY(write_file(copy + "/configurations/busy/unit-1/held-ms", "1500\n"));
    const QString state = dir.path() + "/state";
    const QString held = state + "/unit-1/held-ms";
    const QStringList otp_args = command_table::args(DFU::CmdID::upload_OTP) << dir.path() + "/otp.bin";
    // Removes the file of the attempt before, since dfu-util does not write over it, and returns
    // the whole run so that its code and its message can both be checked.
    const auto upload_OTP = [&] {
        QFile::remove(dir.path() + "/otp.bin");
        return run(copy + "/" + script_name(), command("upload_OTP", otp_args), {{"VUNIT_STATE_DIR", state}});
    };

    QElapsedTimer since_loading;
    // Started before the loading, so the time measured includes all of the holding: a release
    // after the full 1500 ms can never measure as less.
    since_loading.start();
    QCOMPARE(
        run(copy + "/" + script_name(), command("setup_prepared_config", {"busy"}), {{"VUNIT_STATE_DIR", state}}).code,
        0);
    // held from the moment the loading returns
    const Run held_run = upload_OTP();
    QCOMPARE(held_run.code, 74);
    QVERIFY2(held_run.err.contains("Cannot claim interface"), held_run.err.constData());
    // The file has to be there while the unit is held, or waiting for its removal below would
    // prove nothing.
    QVERIFY(QFile::exists(held));

    // The limit is far above the 1500 ms to allow for a slow machine; the check after it sets the
    // lower bound.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(held), 10000);
    QVERIFY2(since_loading.elapsed() >= 1500, qPrintable(QString::number(since_loading.elapsed())));
    // The file's removal and the release of the unit need not be seen at the same instant, so the
    // upload is retried.
    QTRY_COMPARE_WITH_TIMEOUT(upload_OTP().code, 0, 5000);
}

void tst_SimulatorScript::timing_data()
{
    QTest::addColumn<bool>("fast_progress");
    QTest::addColumn<QString>("timing_file");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<bool>("realistic");

    // With no setting at all the unit takes realistic times.
    QTest::newRow("default: the part's times") << false << ""
                                               << "" << true;
    QTest::newRow("fast progress") << true << ""
                                   << "" << false;
    // The switch wins even if the state directory and the environment both ask for realistic
    // times.
    QTest::newRow("fast progress over a realistic setting") << true << "realistic"
                                                            << "realistic" << false;
    // This row and the next show that either setting is enough without the switch.
    QTest::newRow("state directory says fast") << false << "fast"
                                               << "" << false;
    QTest::newRow("caller says fast") << false << ""
                                      << "fast" << false;
}

// Seen in dfu-util's own report of the poll timeout the unit asks for after erasing a 16 KiB sector.
void tst_SimulatorScript::timing()
{
    QFETCH(bool, fast_progress);
    QFETCH(QString, timing_file);
    QFETCH(QString, environment);
    QFETCH(bool, realistic);

    QTemporaryDir dir;
    const QString state = dir.path() + "/state";
    QVERIFY(copy_tree(configuration("upgradable"), state));
    if (!timing_file.isEmpty())
        QVERIFY(write_file(state + "/timing", timing_file.toUtf8() + "\n"));
    const QString small = dir.path() + "/small.bin";
    // 2048 bytes fit into one 16 KiB sector, so a run with realistic times erases only that one
    // and stays short.
    QVERIFY(write_file(small, read_file(embedded("firmware.bin")).left(2048)));

    // The two -v options make dfu-util verbose enough to print the poll timeouts that this test
    // looks for.
    const Run down =
        sim(state,
            command("download_FW", QStringList{"-v", "-v"} + command_table::args(DFU::CmdID::download_FW) << small,
                    fast_progress),
            {{"VUNIT_TIMING", environment}});
    QVERIFY_RAN(down);
    // on either stream, as the release has it
    const QByteArray said = down.out + down.err;
    // Without this a run that printed no timeouts at all would pass as a fast one.
    QVERIFY(said.contains("Poll timeout"));
    QCOMPARE(said.contains("Poll timeout 500 ms"), realistic);
}

void tst_SimulatorScript::usage_errors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    // A name the script does not know gives 2, while the misuses of the command line below give
    // 64.
    QTest::newRow("unknown configuration")
        << command("setup_prepared_config", {"bogus"}) << 2 << "unknown configuration \"bogus\"";
    QTest::newRow("configuration missing")
        << command("setup_prepared_config", {}) << 64 << "takes one configuration name";
    // The arguments after the word are ones that dfu-util would take, so the refusal has to come
    // from the word alone.
    QTest::newRow("unknown word") << command("erase_all", {"-d", "0483"}) << 64
                                  << "unknown dfu-util command \"erase_all\"";
    QTest::newRow("word missing") << QStringList{"--dfu-util-command"} << 64 << "needs a word";
}

void tst_SimulatorScript::usage_errors()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(copy_tree(configuration("two-units"), dir.path()));
    const Run r = sim(dir.path(), args);
    QCOMPARE(r.code, code);
    QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
    QVERIFY(r.out.isEmpty());
    // The units loaded before must survive, so a wrong name has to be noticed before the old units
    // are removed.
    QCOMPARE(units_in(dir.path()), QStringList({"unit-1", "unit-2"}));
}

void tst_SimulatorScript::without_command_word_it_is_dfu_util()
{
    QTemporaryDir dir;
    QVERIFY(copy_tree(configuration("two-units"), dir.path()));
    // Arguments without --dfu-util-command go to dfu-util as they are, still with the simulated
    // units in place of the real bus.
    const Run r = sim(dir.path(), command_table::args(DFU::CmdID::list));
    QVERIFY_RAN(r);
    QCOMPARE(listed_serials(QString::fromUtf8(r.out)), serials_in(configuration("two-units")));
}

// A caller whose LD_LIBRARY_PATH names a directory with the real libusb (here the one the tool embeds) still gets the
// simulated units, not the real bus, which has none of them.
void tst_SimulatorScript::caller_library_path_does_not_replace_the_unit()
{
#ifdef Q_OS_WIN
    QSKIP("dfu-util.exe loads the libusb-1.0.dll of its own directory before any other");
#endif
    // If the library were not in that directory, the variable would lead nowhere and the test
    // would pass without showing anything.
    QVERIFY(QFileInfo::exists(embedded("libusb-1.0.so.0")));
    QTemporaryDir dir;
    QVERIFY(copy_tree(configuration("two-units"), dir.path()));
    const Run r = sim(dir.path(), tool_command("list", DFU::CmdID::list), {{"LD_LIBRARY_PATH", QUORVEL_EMBED_DIR}});
    QVERIFY_RAN(r);
    QCOMPARE(listed_serials(QString::fromUtf8(r.out)), serials_in(configuration("two-units")));
}

// The guiless main needs no display. The moc file is included because the class with Q_OBJECT is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_SimulatorScript)
#include "tst_simulator_script.moc"
