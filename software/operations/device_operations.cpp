#include "operations/device_operations.h"

#include "dfu/dfu_util.h"
#include "dfu/dfu_util_parser.h"
#include "dfu/output_log.h"
#include "dfu/runner.h"
#include "support/service_build.h"
#include "support/support_misc.h"
#include "workdir/files.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QVersionNumber>

namespace DFU {

namespace {

// Queued signals carry the record between the worker and the main thread. Registered here, once, before main:
// the worker that sends it runs the operations of this file, so every program that queues the record links it.
[[maybe_unused]] const int device_info_type_id = qRegisterMetaType<DeviceInfo>("DFU::DeviceInfo");

// Every command after the listing names the unit the listing found: a unit
// exchanged or added since then is never the one written or read. A serial
// can be cloned; the device number belongs to one enumeration, so a unit put
// in the place of the listed one has another even with the same serial.
// dfu-util takes its options in any order, so the selection follows the
// caller's tail.
QStringList unit_selection(const DeviceItem& item)
{
    QStringList selection{QStringLiteral("-S"), item.serial};
    if (item.devnum >= 0 && can_match_devnum())
        selection << QStringLiteral("-n") << QString::number(item.devnum);
    return selection;
}

// The device number on the listing lines of the occurrence-th unit (from 0) with this serial: the listing shows two
// units with one serial as two runs of lines at their device numbers (both releases print it right after the
// version); -1 where the lines show none.
int listed_devnum(const QStringList& lines, const QString& serial, int occurrence)
{
    static const QRegularExpression unit_line(DfuUtilParser::prefix_RE);
    static const QRegularExpression numbered(DfuUtilParser::prefix_RE + QStringLiteral(", devnum=(\\d{1,3}),"));
    static const QRegularExpression serial_field(DfuUtilParser::extract_serial_RE);
    int run = -1;
    int run_devnum = -2;
    for (const QString& line : lines) {
        const QRegularExpressionMatch own = serial_field.match(line);
        if (!unit_line.match(line).hasMatch() || !own.hasMatch() || own.captured(1) != serial)
            continue;
        const QRegularExpressionMatch number = numbered.match(line);
        const int n = number.hasMatch() ? number.captured(1).toInt() : -1;
        if (n != run_devnum) {
            ++run;
            run_devnum = n;
        }
        if (run == occurrence)
            return n;
    }
    return -1;
}

// dfu-util reads and writes the files of the working directory through the directory as it was made, and the tool
// reads them back the same way: a directory put at its path meanwhile is never read or written.
Device::OTP_Info otp_of_file(const QString& path)
{
    QByteArray bytes;
    return Files::read_back(path, &bytes) ? Device::make_OTP_Info(bytes) : Device::OTP_Info();
}

Device::FW_Info fw_info_of_file(const QString& path)
{
    QByteArray bytes;
    return Files::read_back(path, &bytes) ? Device::make_FW_Info(bytes) : Device::FW_Info();
}

// The image a write sends and a read-back is held against: for the extracted image, the bytes written out at start
// and held since, never what the file might hold by now; for any other file, what it holds.
bool reference_image(const QString& path, QByteArray* image)
{
    if (const QByteArray* extracted = Files::extracted_content(path)) {
        *image = *extracted;
        return true;
    }
    return Files::read_back(path, image);
}

} // namespace

DeviceInfo::operator QString() const
{
    QString text = QStringLiteral("DeviceInfo:\n");
    if (!valid)
        return text + QStringLiteral("Invalid");
    text += QStringLiteral("\tDevice type:\t%1\n").arg(static_cast<int>(device_type));
    text += QStringLiteral("\tFW_revision:\t%1\n").arg(FW_revision);
    return text;
}

QDebug operator<<(QDebug dbg, const DeviceInfo& info)
{
    return support_misc::write_unquoted(dbg, QString(info));
}

FW_Image make_FW_Image(const QString& path)
{
    FW_Image image;
    image.path = path;
    image.extracted = Files::extracted_content(path) != nullptr;
    reference_image(path, &image.bytes);
    return image;
}

ScanResult make_scan()
{
    const Result result = run_command(CmdID::list, {});
    if (result.code != 0)
        return {1, {}, classify_run(result), false, {}};
    ScanResult scan = scan_for_devices(result.text);
    // A listing too long to keep whole: whatever its left-out middle held counts as a unit that cannot be used.
    if (result.output_cut) {
        scan.devices.push_back({});
        scan.code = 1;
    }
    scan.failure = classify_run(result);
    scan.unopened = units_not_opened(result.error_text);
    return scan;
}

ScanResult scan_for_devices(QString listing)
{
    const DfuUtilParser parser(listing);
    const QStringList lines = listing.split(QLatin1Char('\n'));
    ScanResult scan;
    QMap<QString, int> seen;
    for (const QString& serial : parser.serials)
        scan.devices.push_back({serial, listed_devnum(lines, serial, seen[serial]++)});
    scan.code = parser.status == DfuUtilParser::one_dfu_device ? 0 : 1;
    scan.unit_without_serial = parser.without_serial;
    return scan;
}

Result read_OTP_Info(const DeviceItem& item, Device::OTP_Info* otp)
{
    const QString otp_path = Files::path_of(Files::uploaded_OTP_bin);
    support_misc::ensure_file_is_deleted(Files::pinned_path(otp_path));
    const Result result =
        run_command(CmdID::upload_OTP, QStringList{Files::child_path(otp_path)} + unit_selection(item));
    if (result.code == 0)
        *otp = otp_of_file(otp_path);
    return result;
}

bool same_identity(const Device::OTP_Info& a, const Device::OTP_Info& b)
{
    return a.blank == b.blank && a.marker_valid == b.marker_valid && a.product.type == b.product.type &&
           a.product.raw_type == b.product.raw_type && a.product.extra == b.product.extra && a.data == b.data;
}

bool can_match_devnum()
{
    // The banner the build took from the embedded dfu-util, which the execution test holds the running one to.
    static const bool can = [] {
        static const QRegularExpression banner(QStringLiteral("^dfu-util (\\d+)\\.(\\d+)"));
        const QRegularExpressionMatch match = banner.match(dfu_util::expected_output_of_execution_test);
        const QVersionNumber release =
            match.hasMatch() ? QVersionNumber(match.captured(1).toInt(), match.captured(2).toInt()) : QVersionNumber();
        const bool matches = release >= QVersionNumber(0, 10);
        if (!matches)
            qInfo() << "This dfu-util cannot select a unit by its device number; commands name it by its serial alone";
        return matches;
    }();
    return can;
}

Result read_device_info(const DeviceItem* item, DeviceInfo* info)
{
    Device::OTP_Info otp;
    Result result = read_OTP_Info(*item, &otp);
    if (result.code != 0)
        return result;
    if (otp.blank)
        log_output(QtInfoMsg, QString(), result.text + QStringLiteral("OTP is blank."));
    qInfo() << QString(otp);

    Result fw_run;
    const Device::FW_Info fw = read_FW_Info(item, &fw_run);
    // A read cut short says nothing of the unit's firmware, nor does one that another program kept from the unit
    // (it claimed the unit after the OTP block was read): the whole read fails, info stays as it was, and a busy
    // unit is read again once it is free.
    if (fw_run.timed_out || classify_run(fw_run) == RunFailure::busy)
        return fw_run;
    // Any other failure still makes a read: the unit answered for its OTP block, and a head of the flash that cannot
    // be read holds no firmware the tool knows, like an erased flash; the flow offers such a unit the upgrade.

    info->serial = item->serial;
    info->devnum = item->devnum;
    info->OTP = otp;
    info->device_type = info->OTP.product.type;
    info->valid = true;
    info->FW = fw;
    const bool accepted = info->FW.product == info->OTP.product || (info->OTP.blank && have_service_build());
    if (accepted) {
        info->FW_revision = info->FW.revision;
        qInfo().noquote() << *info << info->FW;
    } else {
        result.text += QStringLiteral("FW assumed invalid because of product type mismatch.");
        result.text += QStringLiteral("\nOTP contains");
        result.text += QString(info->OTP.product);
        result.text += QStringLiteral("\nwhereas FW contains\n");
        result.text += QString(info->FW);
        log_output(QtInfoMsg, QString(), result.text);
        info->FW.valid = false;
    }
    return result;
}

Device::FW_Info read_FW_Info(const DeviceItem* item)
{
    return read_FW_Info(item, nullptr);
}

Device::FW_Info read_FW_Info(const DeviceItem* item, Result* run)
{
    const QString path = Files::path_of(Files::uploaded_FW_info_bin);
    support_misc::ensure_file_is_deleted(Files::pinned_path(path));
    const Result result =
        run_command(CmdID::upload_FW_info, QStringList{Files::child_path(path)} + unit_selection(*item));
    if (run)
        *run = result;
    if (result.code != 0)
        return Device::FW_Info();
    return fw_info_of_file(path);
}

int download_FW_to_device(const FW_Image& image, const DeviceItem& item, RunFailure* failure)
{
    // The extracted image is still what was written out: a file changed behind the tool's back is never written
    // into a unit.
    QByteArray now;
    if (image.extracted && (!Files::read_back(image.path, &now) || now != image.bytes)) {
        qWarning().noquote() << QStringLiteral("The image %1 is no longer the one written out at start; it is not "
                                               "written into the unit.")
                                    .arg(image.path);
        Files::stop_using(Files::Problem::unsafe);
        if (failure)
            *failure = RunFailure::cannot_run;
        return -1;
    }
    const Result result =
        run_command(CmdID::download_FW, QStringList{Files::child_path(image.path)} + unit_selection(item));
    if (failure)
        *failure = classify_run(result);
    // A dfu-util ended from outside can still exit 0 (Windows gives a killed program the code it is ended with): the
    // write went through only where dfu-util said so.
    if (result.code == 0 && !dfu_util::says_download_done(result.text)) {
        qWarning().noquote() << QStringLiteral("%1 ended with 0 without saying \"%2\": the write is counted as failed")
                                    .arg(dfu_util::basename(), dfu_util::download_done_line);
        if (failure)
            *failure = RunFailure::unknown;
        return -1;
    }
    return result.code;
}

int upload_FW_from_device(QString path, int size, const DeviceItem& item, RunFailure* failure)
{
    // dfu-util refuses to upload into a file that already exists.
    support_misc::ensure_file_is_deleted(Files::pinned_path(path));
    const QString range = QStringLiteral("0x08000000:%1").arg(size);
    const Result result = run_command(
        CmdID::upload_FW,
        QStringList{QStringLiteral("-s"), range, QStringLiteral("-U"), Files::child_path(path)} + unit_selection(item),
        read_back_limits(size));
    if (failure)
        *failure = classify_run(result);
    return result.code;
}

bool upload_and_compare_FW_bin(const FW_Image& image, QString upload_path, const DeviceItem& item, RunFailure* failure)
{
    RunFailure why = RunFailure::none;
    auto not_compared = [&](RunFailure reason) {
        if (failure)
            *failure = reason;
        return false;
    };
    if (image.bytes.isEmpty())
        return not_compared(RunFailure::unknown);
    if (upload_FW_from_device(upload_path, image.bytes.size(), item, &why) != 0)
        return not_compared(why == RunFailure::none ? RunFailure::unknown : why);
    // A dfu-util ended from outside may still exit 0 (Windows), having read part of the flash or none: only a read
    // of the whole image's length is compared.
    QByteArray uploaded;
    if (!Files::read_back(upload_path, &uploaded)) {
        qWarning() << "The read-back ended well but left no file that could be read; nothing is compared";
        return not_compared(RunFailure::unknown);
    }
    if (uploaded.size() != image.bytes.size()) {
        qWarning() << "The read-back gave" << uploaded.size() << "of the" << image.bytes.size()
                   << "bytes it was run for; nothing is compared";
        return not_compared(RunFailure::unknown);
    }
    if (failure)
        *failure = RunFailure::none;
    return uploaded == image.bytes;
}

bool compare_FW_bin_files(QString a, QString b)
{
    const qint64 size_a = Files::size_of(a);
    if (size_a <= 0)
        return false;
    if (Files::size_of(b) != size_a)
        return false;
    QByteArray bytes_a;
    QByteArray bytes_b;
    if (!Files::read_back(a, &bytes_a) || !Files::read_back(b, &bytes_b))
        return false;
    return bytes_a == bytes_b;
}

int size_of_binary_file(QString path)
{
    return static_cast<int>(Files::size_of(path));
}

Device::FW_Info read_FW_Info_from_desired_FW()
{
    const QString path = Files::path_of(Files::desired_FW_bin);
    qDebug() << "Reading desired FW_Info from " << path;
    QByteArray image;
    return reference_image(path, &image) ? Device::make_FW_Info(image) : Device::FW_Info();
}

Device::FW_Info& desired_FW_Info()
{
    static Device::FW_Info info;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        info = read_FW_Info_from_desired_FW();
    }
    return info;
}

} // namespace DFU
