#pragma once
#include "device/fw_info.h"
#include "device/otp_info.h"
#include "device/product_catalogue.h"
#include "dfu/command.h"
#include "dfu/run_failure.h"

#include <QDebug>
#include <QMetaType>
#include <QString>

#include <vector>

namespace DFU {

struct DeviceItem
{
    QString serial;
    // The unit's device number as the listing shows it (its address on the bus, new at every enumeration); -1 where
    // the listing shows none.
    int devnum = -1;
};

struct ScanResult
{
    // 0 when exactly one valid bootloader is attached, 1 otherwise.
    int code = 1;
    std::vector<DeviceItem> devices;
    // Why no unit can be used, where the listing says: it cannot run, or names units it cannot open.
    RunFailure failure = RunFailure::none;
    // A bootloader is listed without a serial number.
    bool unit_without_serial = false;
    // The units the listing names but could not open, each with its device number where dfu-util prints it.
    std::vector<UnitNotOpened> unopened;
};

// What is known of the connected unit. The operations fill it in and never
// reset it; the owner decides when it starts afresh.
struct DeviceInfo
{
    bool valid = false;
    QString FW_revision;
    Device::OTP_Info OTP;
    Device::FW_Info FW;
    Device::Type device_type = Device::Type::invalid;
    // The unit this record was read from; commands for it name this serial and device number.
    QString serial;
    int devnum = -1;
    // Which read this record is: its reader numbers each read of a unit from 1, so that a command can name the read
    // it is for by this one value. 0: not a read.
    int read_id = 0;

    operator QString() const;
};

QDebug operator<<(QDebug dbg, const DeviceInfo& info);

// The firmware image that a write sends and a read-back is held against: its bytes, held in memory, and the file that
// holds them for dfu-util.
struct FW_Image
{
    QByteArray bytes;
    QString path;
    // The file was written out at start into the working directory, and bytes are what was written: a file that no
    // longer holds them was changed behind the tool's back.
    bool extracted = false;
};

// The image in the file at path: as it was written out at start where it was extracted, otherwise as the file reads
// now (no bytes when it cannot be read).
FW_Image make_FW_Image(const QString& path);

ScanResult make_scan();
ScanResult scan_for_devices(QString listing);

// The item is the unit the scan found; every command names it by its
// serial, and by its device number where dfu-util can match that, so that no
// other unit on the bus is ever read or written. A read of either block that
// outlasts its limit (timed_out), or finds the unit claimed by another program,
// fails the whole read and leaves info as it was.
Result read_device_info(const DeviceItem* item, DeviceInfo* info);
// Reads the unit's OTP block alone (one small upload): what a command checks
// just before it writes. otp is set only when the code is 0.
Result read_OTP_Info(const DeviceItem& item, Device::OTP_Info* otp);
// The identity record of two OTP blocks is the same, byte for byte as far as
// the record goes, and so is what was made of it.
bool same_identity(const Device::OTP_Info& a, const Device::OTP_Info& b);
// Whether the embedded dfu-util can select a unit by its device number
// (-n, from release 0.10 on).
bool can_match_devnum();
Device::FW_Info read_FW_Info(const DeviceItem* item);
// run, where given, gets the result of the upload.
Device::FW_Info read_FW_Info(const DeviceItem* item, Result* run);

// failure, where given, learns why a run failed.
int download_FW_to_device(const FW_Image& image, const DeviceItem& item, RunFailure* failure = nullptr);
int upload_FW_from_device(QString path, int size, const DeviceItem& item, RunFailure* failure = nullptr);
// True when the unit holds the image. failure, where given, is none exactly when the flash was read back and
// compared; otherwise it says why it was not (unknown where no run says more: no image, a read-back ended without its
// whole length).
bool upload_and_compare_FW_bin(const FW_Image& image, QString upload_path, const DeviceItem& item,
                               RunFailure* failure = nullptr);
// The two files hold the same bytes, at least one, each read as read_back reads it. The flow does not need it: it
// compares the image it holds, as extracted, with the bytes read back (upload_and_compare_FW_bin), so that a file
// changed behind the tool's back is never the reference. It stays for a caller that has two files in hand.
bool compare_FW_bin_files(QString a, QString b);
// A file's size as read_back reads it; -1 when the file cannot be opened for reading. Not used in the flow either,
// which takes the size of the image it holds.
int size_of_binary_file(QString path);

Device::FW_Info read_FW_Info_from_desired_FW();
// Loaded on the first call, at most once per run.
Device::FW_Info& desired_FW_Info();

} // namespace DFU

Q_DECLARE_METATYPE(DFU::DeviceInfo)
