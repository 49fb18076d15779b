// The device operations over the virtual unit, reached both ways the tool starts dfu-util: the extracted dfu-util
// with the unit's library beside it (as with a real unit), and the simulator script. The units come from the
// simulator's named configurations; those of the identity reads are the rows of the table the device operations' own
// tests read too, each in place of the unit of a configuration.
#include "dfu/command.h"
#include "identity_reads.h"
#include "operations/device_operations.h"
#include "sim_support.h"
#include "simulator_setup/simulator.h"
#include "workdir/files.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace sim_support;
using identity_reads::working_file;

namespace {

// Selects how dfu-util is started. main() runs the whole test class once per value, initTestCase()
// prepares the matching start method, and load() fills the state directory accordingly.
enum class Mode { real_device, simulator };
// Global rather than a member because main() sets it before it constructs the test object;
// initTestCase() and load() read it from there.
Mode mode = Mode::real_device;

// Waits for the unit to be back in DFU mode after it left; false when it stays away.
bool scan_finds_unit_again()
{
    // Polls by scanning, since nothing signals the unit's return. Code 0 needs exactly one usable
    // unit: the scan() table expects 1 for none and for two. The 20 s limit is checked between
    // scans only, so a slow last scan can run past it.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        if (DFU::make_scan().code == 0)
            return true;
        QThread::msleep(100);
    }
    return false;
}

} // namespace

// Each test first calls load() for a fresh copy of a named configuration, then runs DFU operations
// against it and compares their results with the files in that copy. The unit's state is plain
// files, so a test can also alter them directly, for instance to swap the flash or end an absence.
class tst_SimulatedDeviceOperations : public QObject
{
    Q_OBJECT

public:
    // Puts the named configuration in place as the state the next dfu-util runs see.
    bool load(const QString& name)
    {
        // A new numbered directory per load, "/1" for the first, so flash written or files removed
        // by one test never reach the next. copy_tree() also needs a target that does not exist
        // yet.
        state = states.path() + QStringLiteral("/%1").arg(++loads);
        // Child processes inherit this variable. It is set before the branch because the
        // simulator's setup call is given only the configuration name, not the directory.
        qputenv("VUNIT_STATE_DIR", QFile::encodeName(state));
        if (mode == Mode::real_device)
            return copy_tree(configuration(name), state);
        return simulator::sim_setup_prepared_config(name) == 0;
    }
    // Valid only after load(), which sets the state directory. It addresses the directory unit-1
    // alone, also when a configuration holds more units.
    QString unit_file(const QString& name) const { return state + "/unit-1/" + name; }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void scan_data();
    void scan();
    void identify_data();
    void identify();
    void upgrade_round_trip();
    void verify_data();
    void verify();
    void failed_downloads_data();
    void failed_downloads();

private:
    QTemporaryDir states;
    QString state;
    int loads = 0;
    // The command table is global to the process and outlives this object, so the copy taken in
    // initTestCase() is put back in cleanupTestCase() before main() starts another pass.
    QMap<DFU::CmdID, DFU::Command> saved_commands;
};

void tst_SimulatedDeviceOperations::initTestCase()
{
    QVERIFY(Files::external_dir.isValid());
    QVERIFY2(QFile::exists(QStringLiteral(QUORVEL_VUNIT_LIB)), "the virtual unit has not been built");
    saved_commands = DFU::commands;
    if (mode == Mode::real_device) {
        qInfo() << "dfu-util extracted into the working directory, the virtual unit's library beside it";
        // The extracted dfu-util finds its libusb in the working directory it is started from
        QVERIFY(Files::extract_resources({Files::dfu_util_executable}));
        QVERIFY(QFile::copy(QStringLiteral(QUORVEL_VUNIT_LIB), working_file(Files::libusb_library_fileName)));
        QVERIFY(QFileInfo(working_file(Files::dfu_util_executable_fileName)).isExecutable());
        qunsetenv("LD_LIBRARY_PATH");
        DFU::Command::path = Files::external_dir.path();
    } else {
        qInfo() << "dfu-util started through the simulator script";
        simulator::setup_for_simulated_dfu_util(simulator::fast_progress);
        DFU::Command::path.clear();
    }
}

void tst_SimulatedDeviceOperations::cleanupTestCase()
{
    DFU::commands = saved_commands;
    DFU::Command::path.clear();
    qunsetenv("VUNIT_STATE_DIR");
}

void tst_SimulatedDeviceOperations::cleanup()
{
    identity_reads::remove_working_files();
}

void tst_SimulatedDeviceOperations::scan_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("serials");

    // Expected serials are read from the configuration's own files, so changing a serial there
    // needs no change here.
    QTest::newRow("one unit") << "upgradable" << 0 << serials_in(configuration("upgradable"));
    QTest::newRow("two units") << "two-units" << 1 << serials_in(configuration("two-units"));
    QTest::newRow("no unit") << "no-unit" << 1 << QStringList();
    // listed, but as a unit that cannot be used
    QTest::newRow("no serial number") << "no-serial" << 1 << QStringList{""};
    QTest::newRow("access denied") << "access-denied" << 1 << QStringList();
}

void tst_SimulatedDeviceOperations::scan()
{
    QFETCH(QString, config);
    QFETCH(int, code);
    QFETCH(QStringList, serials);

    QVERIFY(load(config));
    LogCapture log;
    const DFU::ScanResult scan = DFU::make_scan();
    // Exactly one such warning for the refused unit, and none for the other rows, so a message
    // raised needlessly fails the test too.
    QCOMPARE(scan.code, code);
    // dfu-util's complaint reaches the tool through either way of starting it
    QCOMPARE(log.texts_of(QtWarningMsg).filter("cannot be opened").size(), config == "access-denied" ? 1 : 0);
    QStringList found;
    for (const DFU::DeviceItem& item : scan.devices)
        found << item.serial;
    QCOMPARE(found, serials);
}

void tst_SimulatedDeviceOperations::identify_data()
{
    identity_reads::add_columns();
    identity_reads::add_rows();
}

// The unit of the row in place of the one "upgradable" brings, under its serial number
void tst_SimulatedDeviceOperations::identify()
{
    QFETCH(QString, otp);
    QFETCH(bool, unit_beside);
    QFETCH(QString, blocked_upload);
    QFETCH(int, code);
    QFETCH(QString, otp_product_text);

    QVERIFY(load("upgradable"));
    const QString serial = serials_in(state).value(0);
    const identity_reads::Unit unit = identity_reads::unit_of_row();
    QVERIFY(identity_reads::write_unit(state + "/unit-1", serial, unit));
    if (unit_beside)
        QVERIFY(identity_reads::write_unit(state + "/unit-2", identity_reads::other_serial, unit));
    QVERIFY(identity_reads::prepare_working_files());
    DFU::DeviceInfo info;
    info.FW_revision = "previous";
    const DFU::DeviceItem item{serial};
    LogCapture log;
    const DFU::Result result = DFU::read_device_info(&item, &info);

    identity_reads::compare_outcome(result, info);
    if (QTest::currentTestFailed())
        return;
    if (code != 0) {
        // the firmware-information block was never asked for
        QCOMPARE(read_file(working_file(Files::uploaded_FW_info_fileName_bin)), identity_reads::stale_FW_info());
        return;
    }
    QCOMPARE(read_file(working_file(Files::uploaded_OTP_fileName_bin)), unit.otp.left(512));
    if (blocked_upload.isEmpty())
        QCOMPARE(read_file(working_file(Files::uploaded_FW_info_fileName_bin)), unit.flash.left(2048));
    QCOMPARE(result.text.contains("FW assumed invalid because of product type mismatch."), !otp_product_text.isEmpty());
    QCOMPARE(info.OTP.blank, otp == "blank");
    QCOMPARE(log.texts_of(QtInfoMsg).filter(QRegularExpression("^OTP is blank\\.$")).size(), otp == "blank" ? 1 : 0);
}

// Download, the unit leaves and comes back with the new flash, is read anew and verified.
void tst_SimulatedDeviceOperations::upgrade_round_trip()
{
    QVERIFY(load("upgradable"));
    const QString image = working_file(Files::desired_FW_fileName_bin);
    QVERIFY(QFile::copy(embedded("firmware.bin"), image));
    const DFU::DeviceItem item{serials_in(state).value(0)};

    QCOMPARE(DFU::download_FW_to_device(DFU::make_FW_Image(image), item), 0);
    QCOMPARE(read_file(unit_file("flash.bin")).left(int(QFileInfo(image).size())), read_file(image));
    // Gone from DFU mode for the time the unit runs its firmware
    const DFU::ScanResult away = DFU::make_scan();
    QCOMPARE(away.code, 1);
    QVERIFY(away.devices.empty());

    QVERIFY(scan_finds_unit_again());
    DFU::DeviceInfo info;
    QCOMPARE(DFU::read_device_info(&item, &info).code, 0);
    QCOMPARE(info.FW_revision, QString("1.4.2"));
    QCOMPARE(info.FW.revision, DFU::read_FW_Info_from_desired_FW().revision);
    QVERIFY(
        DFU::upload_and_compare_FW_bin(DFU::make_FW_Image(image), working_file(Files::uploaded_FW_fileName_bin), item));
    QCOMPARE(read_file(working_file(Files::uploaded_FW_fileName_bin)), read_file(image));
}

void tst_SimulatedDeviceOperations::verify_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("download_first");
    QTest::addColumn<bool>("matches");

    QTest::newRow("unit holds the image") << "up-to-date" << false << true;
    QTest::newRow("unit holds an older image") << "upgradable" << false << false;
    QTest::newRow("written, read back with one byte changed") << "verify-differs" << true << false;
    // The serial list is empty here, so the operation gets an empty serial and must report no
    // match.
    QTest::newRow("no unit") << "no-unit" << false << false;
}

void tst_SimulatedDeviceOperations::verify()
{
    QFETCH(QString, config);
    QFETCH(bool, download_first);
    QFETCH(bool, matches);

    QVERIFY(load(config));
    const QString image = working_file(Files::desired_FW_fileName_bin);
    QVERIFY(QFile::copy(embedded("firmware.bin"), image));
    const DFU::DeviceItem item{serials_in(state).value(0)};
    if (download_first) {
        QCOMPARE(DFU::download_FW_to_device(DFU::make_FW_Image(image), item), 0);
        QCOMPARE(read_file(unit_file("flash.bin")).left(int(QFileInfo(image).size())), read_file(image));
        // Back in DFU mode at once, as if the user had restarted it so
        QVERIFY(QFile::remove(unit_file("absent-until")));
    }
    QCOMPARE(
        DFU::upload_and_compare_FW_bin(DFU::make_FW_Image(image), working_file(Files::uploaded_FW_fileName_bin), item),
        matches);
}

void tst_SimulatedDeviceOperations::failed_downloads_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("listed_after");

    QTest::newRow("error status") << "download-fails" << true;
    QTest::newRow("unplugged during the download") << "unplugged-during-download" << false;
    // Still attached, but it cannot be opened, so the scan returns 1 as it does for a vanished
    // unit.
    QTest::newRow("access denied") << "access-denied" << false;
    QTest::newRow("read protected") << "read-protected" << true;
}

void tst_SimulatedDeviceOperations::failed_downloads()
{
    QFETCH(QString, config);
    QFETCH(bool, listed_after);

    QVERIFY(load(config));
    // Long enough that a unit which vanished is still away when scanned next
    QVERIFY(write_file(unit_file("leave-ms"), "600000\n"));
    const QByteArray before = read_file(unit_file("flash.bin"));
    const QString image = working_file(Files::desired_FW_fileName_bin);
    QVERIFY(QFile::copy(embedded("firmware.bin"), image));
    const DFU::DeviceItem item{serials_in(state).value(0)};

    QVERIFY(DFU::download_FW_to_device(DFU::make_FW_Image(image), item) != 0);
    QCOMPARE(DFU::make_scan().code, listed_after ? 0 : 1);
    if (config == "access-denied") {
        QCOMPARE(read_file(unit_file("flash.bin")), before);
        return;
    }
    if (config == "read-protected") {
        // refused before anything was erased, and still protected: the download never unprotects
        QCOMPARE(read_file(unit_file("flash.bin")), before);
        QVERIFY(QFile::exists(unit_file("read-protected")));
        return;
    }
    // Partly written, as hardware would be: back in DFU mode it fails verification
    QFile::remove(unit_file("absent-until"));
    QCOMPARE(DFU::make_scan().code, 0);
    QVERIFY(read_file(unit_file("flash.bin")) != before);
    QVERIFY(!DFU::upload_and_compare_FW_bin(DFU::make_FW_Image(image), working_file(Files::uploaded_FW_fileName_bin),
                                            item));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    // Both passes share one process and its globals, while each gets a new test object with its
    // own temporary directory and load counter.
    for (Mode m : {Mode::real_device, Mode::simulator}) {
        mode = m;
        tst_SimulatedDeviceOperations operations;
        failures += QTest::qExec(&operations, argc, argv);
    }
    // Sum over both passes, so the exit code is zero only if neither had a failure.
    return failures;
}

#include "tst_simulated_device_operations.moc"
