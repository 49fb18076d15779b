// The read of a unit: a new one from the listing, what a failed read leads to, and the accepted unit's OTP block read
// again before a write.
#include "control/sm_a.h"

#include <QDebug>

SM_A::State SM_A::read_new_unit(const DFU::DeviceItem& item)
{
    // A new device number is a new enumeration: the unit was replugged, or another with the same serial is in its
    // place.
    if (item.serial == current_serial)
        qInfo().noquote() << QStringLiteral("The unit \"%1\" is listed with the device number %2, no longer %3: "
                                            "read anew")
                                 .arg(item.serial)
                                 .arg(item.devnum)
                                 .arg(current_devnum);
    emit sig_readingInfo();
    emit sig_NoDevConn();
    hold_unit(nullptr);
    current_serial = item.serial;
    current_devnum = item.devnum;
    // A unit exchanged for another without passing A1 must not inherit the revision of the one before: the read
    // fills only what the new unit's blocks give.
    device_info = DFU::DeviceInfo();
    const DFU::Result r = DFU::read_device_info(&item, &device_info);
    if (r.code != 0)
        return after_failed_read(r);
    device_info.read_id = ++reads;
    reported = Picture::unit;
    if (item.serial == written_serial)
        written_serial.clear();
    hold_unit(&device_info);
    emit sig_DevConn(device_info);
    return State::A4;
}

SM_A::State SM_A::after_failed_read(const DFU::Result& r)
{
    // A read cut short by a stop request says nothing about the unit; leave through A0 and A1 instead of blaming it.
    if (is_stopping())
        return State::A0;
    const DFU::RunFailure failure = DFU::classify_run(r);
    // Read again from the listing on; after a few in a row the worker stays away from the unit until it is plugged
    // in again, as the window asks.
    if (count_unanswered(failure))
        return unanswered.given_up() ? State::A7 : State::A0;
    unanswered.answered();
    const Picture picture = picture_of(failure);
    if (picture != Picture::unit)
        report(picture);
    if (in_the_way_for_now(picture))
        return State::A0;
    emit sig_DeviceError(r.text);
    return State::A7;
}

const char* SM_A::unit_no_longer_accepted()
{
    Device::OTP_Info otp;
    const DFU::Result r = DFU::read_OTP_Info(held_item(), &otp);
    if (r.code != 0) {
        count_unanswered(DFU::classify_run(r));
        return "the unit it was given for could not be read again";
    }
    if (!DFU::same_identity(otp, device_info.OTP)) {
        qInfo() << "The unit attached as" << current_serial << "now has" << QString(otp);
        return "the unit attached has another identity than the one accepted";
    }
    return nullptr;
}
