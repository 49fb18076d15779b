#pragma once

#include "device/fw_info.h"
#include "dfu/run_failure.h"
#include "operations/device_operations.h"

#include <QString>

// What an upgrade would do with a unit, as the listing and a read of its identity show it, by the flow's rules.
enum class Verdict {
    upgrade,          // the product, another revision: an upgrade writes it
    current,          // the product, the revision carried: nothing to write
    other_product,    // another product: never written
    no_identity,      // its OTP block holds no identity (or the read is not valid): never written
    read_protected,   // the unit refuses to give its memory away; it is left as it is
    access_denied,    // cannot be opened: this user may not (no udev rule)
    no_driver,        // cannot be opened: no driver bound that dfu-util can open it through
    busy,             // cannot be opened: another program holds it
    open_fails,       // cannot be opened, for another reason
    not_answering,    // its runs of dfu-util end at their limit
    unreadable,       // its identity could not be read, and dfu-util does not say why
    duplicate_serial, // another unit attached has the same serial: neither is used
    no_serial,        // listed without a serial number: no command could name it
};

// The flow's judgement of a read of the unit, against the firmware carried.
Verdict verdict_of_read(const DFU::DeviceInfo& info, const Device::FW_Info& carried);
// Why a read of the unit, or its listing, failed.
Verdict verdict_of_failure(DFU::RunFailure failure);

// The verdict's word in the records ("upgrade", "current", "other-product", ...).
QString verdict_key(Verdict verdict);
// What the verdict says, for a reader: "upgrade to 1.4.2", "cannot be opened: access denied (no udev rule)", ...
QString verdict_text(Verdict verdict, const Device::FW_Info& carried);
// Whether the unit could be written or verified at all.
bool is_usable(Verdict verdict);
