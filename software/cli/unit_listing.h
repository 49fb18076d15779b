#pragma once

#include "cli/verdict.h"
#include "operations/device_operations.h"

#include <QJsonObject>
#include <vector>

// One unit attached, as the listing and a read of its identity show it.
struct ListedUnit
{
    DFU::DeviceItem item;
    // Valid only where the identity was read.
    DFU::DeviceInfo info;
    Verdict verdict = Verdict::unreadable;
};

// The units one listing shows, each read and judged, in listing order; units the listing names but cannot open are
// there too, by what it says of them. failure: why the listing itself failed (none when it ran).
std::vector<ListedUnit> list_units(const Device::FW_Info& carried, DFU::RunFailure* failure);

// The unit's record ("event": "unit"): serial, devnum, product, revision, action and its text.
QJsonObject unit_record(const ListedUnit& unit, const Device::FW_Info& carried);
