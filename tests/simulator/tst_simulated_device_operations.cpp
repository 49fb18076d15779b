// The device operations over the virtual unit, reached both ways the tool starts dfu-util: the extracted dfu-util
// with the unit's library beside it (as with a real unit), and the simulator script. The units come from the
// simulator's named configurations.
#include "device/product_catalogue.h"
#include "dfu/command.h"
#include "dfu/device_operations.h"
#include "dfu/files.h"
#include "sim_support.h"
#include "simulator/simulator.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace sim_support;

namespace {

enum class Mode { real_device, simulator };
Mode mode = Mode::real_device;

QString working_file(const QString& name)
{
    return Files::external_dir.path() + "/" + name;
}

// Waits for the unit to be back in DFU mode after it left; false when it stays away.
bool scan_finds_unit_again()
{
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

class tst_SimulatedDeviceOperations : public QObject
{
    Q_OBJECT

public:
    // Puts the named configuration in place as the state the next dfu-util runs see.
    bool load(const QString& name)
    {
        state = states.path() + QStringLiteral("/%1").arg(++loads);
        qputenv("VUNIT_STATE_DIR", QFile::encodeName(state));
        if (mode == Mode::real_device)
            return copy_tree(configuration(name), state);
        return simulator::sim_setup_prepared_config(name) == 0;
    }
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
    for (const QString& name : {Files::uploaded_OTP_fileName_bin, Files::uploaded_FW_info_fileName_bin,
                                Files::uploaded_FW_fileName_bin, Files::desired_FW_fileName_bin})
        QFile::remove(working_file(name));
}

void tst_SimulatedDeviceOperations::scan_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("serials");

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
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("flash_of");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("device_type");
    QTest::addColumn<bool>("FW_valid");
    QTest::addColumn<QString>("FW_revision");

    const int jade = int(Device::Type::JADE);
    const int invalid = int(Device::Type::invalid);
    QTest::newRow("older revision") << "upgradable"
                                    << "" << 0 << true << jade << true << "1.3.0";
    QTest::newRow("embedded revision") << "up-to-date"
                                       << "" << 0 << true << jade << true << "1.4.2";
    QTest::newRow("other product") << "other-product"
                                   << "" << 0 << true << int(Device::Type::MRBL) << true << "2.0.1";
    QTest::newRow("product mismatch") << "other-product"
                                      << "upgradable" << 0 << true << int(Device::Type::MRBL) << false << "previous";
    QTest::newRow("blank OTP") << "blank-otp"
                               << "" << 0 << true << invalid << false << "previous";
    QTest::newRow("unknown type") << "unknown-type"
                                  << "" << 0 << true << invalid << false << "previous";
    QTest::newRow("erased flash") << "no-firmware"
                                  << "" << 0 << true << jade << false << "previous";
    // The serial picks one of the two; the other is never addressed.
    QTest::newRow("two units, the first named") << "two-units"
                                                << "" << 0 << true << jade << true << "1.3.0";
    QTest::newRow("access denied") << "access-denied"
                                   << "" << 74 << false << invalid << false << "previous";
    QTest::newRow("read protected") << "read-protected"
                                    << "" << 74 << false << invalid << false << "previous";
    QTest::newRow("starts in dfuERROR") << "starts-in-error"
                                        << "" << 0 << true << jade << true << "1.3.0";
}

void tst_SimulatedDeviceOperations::identify()
{
    QFETCH(QString, config);
    QFETCH(QString, flash_of);
    QFETCH(int, code);
    QFETCH(bool, valid);
    QFETCH(int, device_type);
    QFETCH(bool, FW_valid);
    QFETCH(QString, FW_revision);

    QVERIFY(load(config));
    if (!flash_of.isEmpty()) {
        QVERIFY(QFile::remove(unit_file("flash.bin")));
        QVERIFY(QFile::copy(configuration(flash_of) + "/unit-1/flash.bin", unit_file("flash.bin")));
    }
    DFU::DeviceInfo info;
    info.FW_revision = "previous";
    const DFU::DeviceItem item{serials_in(state).value(0)};
    LogCapture log;
    const DFU::Result result = DFU::read_device_info(&item, &info);

    QCOMPARE(result.code, code);
    QCOMPARE(info.valid, valid);
    QCOMPARE(int(info.device_type), device_type);
    QCOMPARE(info.FW.valid, FW_valid);
    QCOMPARE(info.FW_revision, FW_revision);
    if (code != 0) {
        QVERIFY(!QFile::exists(working_file(Files::uploaded_FW_info_fileName_bin)));
        return;
    }
    QCOMPARE(read_file(working_file(Files::uploaded_OTP_fileName_bin)), read_file(unit_file("otp.bin")).left(512));
    QCOMPARE(read_file(working_file(Files::uploaded_FW_info_fileName_bin)),
             read_file(unit_file("flash.bin")).left(2048));
    QCOMPARE(result.text.contains("FW assumed invalid because of product type mismatch."), !FW_valid);
    QCOMPARE(info.OTP.blank, config == "blank-otp");
    QCOMPARE(log.texts_of(QtInfoMsg).filter(QRegularExpression("^OTP is blank\\.$")).size(),
             config == "blank-otp" ? 1 : 0);
}

// Download, the unit leaves and comes back with the new flash, is read anew and verified.
void tst_SimulatedDeviceOperations::upgrade_round_trip()
{
    QVERIFY(load("upgradable"));
    const QString image = working_file(Files::desired_FW_fileName_bin);
    QVERIFY(QFile::copy(embedded("firmware.bin"), image));
    const DFU::DeviceItem item{serials_in(state).value(0)};

    QCOMPARE(DFU::download_FW_to_device(image, item), 0);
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
    QVERIFY(DFU::upload_and_compare_FW_bin(image, working_file(Files::uploaded_FW_fileName_bin), item));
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
        QCOMPARE(DFU::download_FW_to_device(image, item), 0);
        QCOMPARE(read_file(unit_file("flash.bin")).left(int(QFileInfo(image).size())), read_file(image));
        // Back in DFU mode at once, as if the user had restarted it so
        QVERIFY(QFile::remove(unit_file("absent-until")));
    }
    QCOMPARE(DFU::upload_and_compare_FW_bin(image, working_file(Files::uploaded_FW_fileName_bin), item), matches);
}

void tst_SimulatedDeviceOperations::failed_downloads_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("listed_after");

    QTest::newRow("error status") << "download-fails" << true;
    QTest::newRow("unplugged during the download") << "unplugged-during-download" << false;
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

    QVERIFY(DFU::download_FW_to_device(image, item) != 0);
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
    QVERIFY(!DFU::upload_and_compare_FW_bin(image, working_file(Files::uploaded_FW_fileName_bin), item));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    for (Mode m : {Mode::real_device, Mode::simulator}) {
        mode = m;
        tst_SimulatedDeviceOperations operations;
        failures += QTest::qExec(&operations, argc, argv);
    }
    return failures;
}

#include "tst_simulated_device_operations.moc"
