#pragma once
// The identity reads of a unit on the virtual bus, one table for every bench that attaches units to it: the device
// operations' own, where dfu-util runs against the unit directly, and the simulator's, reached both ways the tool
// starts dfu-util. A row says what the unit holds and what reading it gives; each bench attaches the unit its own way
// and checks, beyond the outcome shared here, what it alone can see.
#include "device/product_catalogue.h"
#include "file_io.h"
#include "operations/device_operations.h"
#include "workdir/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace identity_reads {

// The exit code a row expects of a dfu-util that cannot create the file it uploads into: its own, which releases
// choose differently
constexpr int cannot_create_code = -100;

// The serial numbers of the unit read and of the one beside it
const QString named_serial = QStringLiteral("3276365C3436");
const QString other_serial = QStringLiteral("206A36A5414E");

inline QByteArray erased(int size)
{
    return QByteArray(size, char(0xFF));
}

inline QByteArray make_with_mkfirmware(QStringList arguments)
{
    QTemporaryDir dir;
    const QString out = dir.path() + "/out.bin";
    arguments.replaceInStrings("OUT", out);
    QProcess tool;
    tool.start(QStringLiteral(QUORVEL_MKFIRMWARE), arguments);
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0)
        qFatal("mkfirmware %s failed", qPrintable(arguments.join(' ')));
    return file_io::read_file(out);
}

inline QByteArray firmware_image(const QString& type, const QString& revision, int size = 16384)
{
    return make_with_mkfirmware(
        {"image", "--type", type, "--revision", revision, "--size", QString::number(size), "--bin", "OUT"});
}

// type: a product's name or number, or "blank" for a block never written
inline QByteArray otp_block(const QString& type)
{
    if (type == "blank")
        return make_with_mkfirmware({"otp", "--blank", "--size", "528", "--out", "OUT"});
    return make_with_mkfirmware({"otp", "--type", type, "--size", "528", "--out", "OUT"});
}

inline QString working_file(const QString& name)
{
    return Files::external_dir.path() + "/" + name;
}

// Removes whatever a case left at the path, a directory included.
inline void remove_entry(const QString& path)
{
    if (QFileInfo(path).isDir())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// The files a read or a write leaves in the working directory, for a bench's cleanup.
inline void remove_working_files()
{
    for (const QString& name : {Files::uploaded_OTP_fileName_bin, Files::uploaded_FW_info_fileName_bin,
                                Files::uploaded_FW_fileName_bin, Files::desired_FW_fileName_bin})
        remove_entry(working_file(name));
}

inline void add_columns()
{
    // the unit: its OTP block's product ("blank": never written), the firmware its flash begins with ("TYPE
    // REVISION", or nothing for an erased flash), a file of its state directory that makes it misbehave ("NAME" or
    // "NAME=CONTENT"), a unit beside it on the bus
    QTest::addColumn<QString>("otp");
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<QString>("unit_fault");
    QTest::addColumn<bool>("unit_beside");
    // the working file that dfu-util cannot create, a directory standing in its place
    QTest::addColumn<QString>("blocked_upload");
    // what the read gives
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("device_type");
    QTest::addColumn<bool>("FW_valid");
    QTest::addColumn<QString>("FW_revision");
    // the product the OTP block names in the report of a firmware block not accepted; empty when it is accepted
    QTest::addColumn<QString>("otp_product_text");
}

inline void add_rows()
{
    struct Attached
    {
        QString otp;
        QString firmware;
        QString unit_fault{};
        bool unit_beside = false;
        QString blocked_upload{};
    };
    struct Read
    {
        int code;
        bool valid;
        int device_type;
        bool FW_valid;
        QString FW_revision;
        QString otp_product_text;
    };
    const auto row = [](const char* name, const Attached& unit, const Read& read) {
        QTest::newRow(name) << unit.otp << unit.firmware << unit.unit_fault << unit.unit_beside << unit.blocked_upload
                            << read.code << read.valid << read.device_type << read.FW_valid << read.FW_revision
                            << read.otp_product_text;
    };
    const int jade = int(Device::Type::JADE);
    const int mrbl = int(Device::Type::MRBL);
    const int invalid = int(Device::Type::invalid);
    const QString fw_info = Files::uploaded_FW_info_fileName_bin;
    const QString otp = Files::uploaded_OTP_fileName_bin;

    row("same product", {"JADE", "JADE 1.4.2"}, {0, true, jade, true, "1.4.2", ""});
    row("other product, its own firmware", {"MRBL", "MRBL 2.0.1"}, {0, true, mrbl, true, "2.0.1", ""});
    row("product mismatch", {"MRBL", "JADE 1.4.2"}, {0, true, mrbl, false, "previous", "ProductInfo: MRBL (3)"});
    row("blank OTP", {"blank", "JADE 1.4.2"}, {0, true, invalid, false, "previous", "ProductInfo: invalid (0)"});
    // A blank unit has no product, so only firmware made for no product matches it.
    row("blank OTP, firmware of no product", {"blank", "0x00 0.0.7"}, {0, true, invalid, true, "0.0.7", ""});
    // A product the tool does not know is no product of its own
    row("unknown type", {"0x99", "0x99 1.0.0"}, {0, true, invalid, false, "previous", "ProductInfo: invalid (0)"});
    row("erased flash", {"JADE", ""}, {0, true, jade, false, "previous", "ProductInfo: JADE (36)"});
    // The serial picks one of the two; the other is never addressed.
    row("a unit beside", {"JADE", "JADE 1.4.2", "", true}, {0, true, jade, true, "1.4.2", ""});
    // Kept from a run before: dfuERROR, errFIRMWARE, which dfu-util clears
    row("starts in dfuERROR", {"JADE", "JADE 1.4.2", "dfu-state=10 10"}, {0, true, jade, true, "1.4.2", ""});
    row("access denied", {"JADE", "JADE 1.4.2", "fault-access-denied"}, {74, false, invalid, false, "previous", ""});
    row("read protected", {"JADE", "JADE 1.4.2", "read-protected"}, {74, false, invalid, false, "previous", ""});
    // An unreadable block is a default record, whose product is none either: it passes, revision empty.
    row("blank OTP, failed firmware-information upload", {"blank", "JADE 1.4.2", "", false, fw_info},
        {0, true, invalid, false, "", ""});
    row("failed firmware-information upload", {"JADE", "JADE 1.4.2", "", false, fw_info},
        {0, true, jade, false, "previous", "ProductInfo: JADE (36)"});
    row("failed OTP upload", {"JADE", "JADE 1.4.2", "", false, otp},
        {cannot_create_code, false, invalid, false, "previous", ""});
}

// The unit of the current row as its state directory holds it
struct Unit
{
    QByteArray otp;
    QByteArray flash;
    QString fault_file;
    QByteArray fault_content;
};

inline Unit unit_of_row()
{
    QFETCH(QString, otp);
    QFETCH(QString, firmware);
    QFETCH(QString, unit_fault);
    Unit unit;
    unit.otp = otp_block(otp);
    const QStringList type_and_revision = firmware.split(' ');
    unit.flash = firmware.isEmpty()
                     ? erased(32768)
                     : firmware_image(type_and_revision.value(0), type_and_revision.value(1)) + erased(16384);
    unit.fault_file = unit_fault.section('=', 0, 0);
    unit.fault_content = unit_fault.section('=', 1).toUtf8();
    return unit;
}

// Writes the unit into its directory of a state directory, over whatever it held.
inline bool write_unit(const QString& dir, const QString& serial, const Unit& unit)
{
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        return file_io::write_file(dir + "/" + name, bytes);
    };
    return QDir().mkpath(dir) && write("serial", serial.toUtf8() + "\n") && write("otp.bin", unit.otp) &&
           write("flash.bin", unit.flash) && (unit.fault_file.isEmpty() || write(unit.fault_file, unit.fault_content));
}

// What an earlier read left as its firmware-information block: no firmware at all
inline QByteArray stale_FW_info()
{
    return QByteArray(2048, 'x');
}

// Files left by an earlier read in the working directory, which must never pass for fresh ones (dfu-util would not
// even write over them), and the upload of the row made to fail.
inline bool prepare_working_files()
{
    QFETCH(QString, blocked_upload);
    if (!file_io::write_file(working_file(Files::uploaded_OTP_fileName_bin), erased(512)) ||
        !file_io::write_file(working_file(Files::uploaded_FW_info_fileName_bin), stale_FW_info()))
        return false;
    if (blocked_upload.isEmpty())
        return true;
    remove_entry(working_file(blocked_upload));
    return QDir().mkdir(working_file(blocked_upload));
}

// Compares what the read gave with the row; a failure ends the caller's test function too, through
// QTest::currentTestFailed().
inline void compare_outcome(const DFU::Result& result, const DFU::DeviceInfo& info)
{
    QFETCH(int, code);
    QFETCH(bool, valid);
    QFETCH(int, device_type);
    QFETCH(bool, FW_valid);
    QFETCH(QString, FW_revision);
    if (code == cannot_create_code)
        QVERIFY2(result.code > 0, qPrintable(QString::number(result.code)));
    else
        QCOMPARE(result.code, code);
    QCOMPARE(info.valid, valid);
    QCOMPARE(int(info.device_type), device_type);
    QCOMPARE(info.FW.valid, FW_valid);
    QCOMPARE(info.FW_revision, FW_revision);
}

} // namespace identity_reads
