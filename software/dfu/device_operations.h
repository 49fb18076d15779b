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
};

struct ScanResult
{
    // 0 when exactly one valid bootloader is attached, 1 otherwise.
    int code = 1;
    std::vector<DeviceItem> devices;
    // Why no unit can be used, where the listing says: it cannot run, or names units it cannot open.
    RunFailure failure = RunFailure::none;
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
    // The unit this record was read from; commands for it name this serial.
    QString serial;

    operator QString() const;
};

QDebug operator<<(QDebug dbg, const DeviceInfo& info);

ScanResult make_scan();
ScanResult scan_for_devices(QString listing);

// The item is the unit the scan found; every command names it by its
// serial, so that no other unit on the bus is ever read or written.
Result read_device_info(const DeviceItem* item, DeviceInfo* info);
Device::FW_Info read_FW_Info(const DeviceItem* item);

// failure, where given, learns why a run failed.
int download_FW_to_device(QString path, const DeviceItem& item, RunFailure* failure = nullptr);
int upload_FW_from_device(QString path, int size, const DeviceItem& item, RunFailure* failure = nullptr);
bool upload_and_compare_FW_bin(QString bin_path, QString upload_path, const DeviceItem& item,
                               RunFailure* failure = nullptr);
bool compare_FW_bin_files(QString a, QString b);
// -1 when the file cannot be opened for reading.
int size_of_binary_file(QString path);

Device::FW_Info read_FW_Info_from_desired_FW();
// Loaded on the first call, at most once per run.
Device::FW_Info& desired_FW_Info();

} // namespace DFU

Q_DECLARE_METATYPE(DFU::DeviceInfo)
