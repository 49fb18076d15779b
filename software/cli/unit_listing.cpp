#include "cli/unit_listing.h"

#include <QMap>

std::vector<ListedUnit> list_units(const Device::FW_Info& carried, DFU::RunFailure* failure)
{
    const DFU::ScanResult scan = DFU::make_scan();
    *failure = DFU::RunFailure::none;
    if (scan.devices.empty() && scan.code != 0 &&
        (scan.failure == DFU::RunFailure::cannot_run || scan.failure == DFU::RunFailure::not_carried ||
         scan.failure == DFU::RunFailure::no_answer || scan.failure == DFU::RunFailure::unknown))
        *failure = scan.failure;
    QMap<QString, int> units_with_serial;
    for (const DFU::DeviceItem& item : scan.devices)
        ++units_with_serial[item.serial];

    std::vector<ListedUnit> units;
    for (const DFU::DeviceItem& item : scan.devices) {
        ListedUnit unit;
        unit.item = item;
        if (item.serial.isEmpty()) {
            unit.verdict = Verdict::no_serial;
        } else if (units_with_serial.value(item.serial) > 1) {
            unit.verdict = Verdict::duplicate_serial;
        } else {
            const DFU::Result read = DFU::read_device_info(&item, &unit.info);
            unit.verdict =
                read.code == 0 ? verdict_of_read(unit.info, carried) : verdict_of_failure(DFU::classify_run(read));
        }
        units.push_back(unit);
    }
    // A unit the listing could not open is not named in it: told at its device number, by what the listing says
    for (const DFU::UnitNotOpened& unopened : scan.unopened) {
        ListedUnit unit;
        unit.item.devnum = unopened.devnum;
        unit.verdict = verdict_of_failure(unopened.failure);
        units.push_back(unit);
    }
    return units;
}

QJsonObject unit_record(const ListedUnit& unit, const Device::FW_Info& carried)
{
    QJsonObject record{{QStringLiteral("event"), QStringLiteral("unit")},
                       {QStringLiteral("serial"), unit.item.serial},
                       {QStringLiteral("devnum"), unit.item.devnum},
                       {QStringLiteral("action"), verdict_key(unit.verdict)},
                       {QStringLiteral("text"), verdict_text(unit.verdict, carried)}};
    if (unit.info.valid && !unit.info.OTP.blank)
        record.insert(QStringLiteral("product"), unit.info.OTP.product_name());
    if (unit.info.valid && !unit.info.FW_revision.isEmpty())
        record.insert(QStringLiteral("revision"), unit.info.FW_revision);
    return record;
}
