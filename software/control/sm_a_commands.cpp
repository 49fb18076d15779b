// The flow's commands: given for the read the flow accepted, carried out only while the worker still holds that read,
// dropped and told once it does not.
#include "control/sm_a.h"

#include <QDebug>
#include <QMetaEnum>
#include <QMutexLocker>

void SM_A::set_command(Command c, int read_id)
{
    QMutexLocker lock(&mutex);
    command = c;
    // A read the worker has lost since the flow accepted it is never held again: a unit read again is a new read, so
    // the command stays dropped.
    command_read = read_id;
    const bool recent = read_id > 0 && read_id <= last_read && last_read - read_id < int(recent_serials.size());
    command_serial = recent ? recent_serials[size_t(read_id) % recent_serials.size()] : QString();
    stop_command_or_bus_change.wakeAll();
}

SM_A::Command SM_A::get_command()
{
    QMutexLocker lock(&mutex);
    return command;
}

SM_A::Command SM_A::take_command()
{
    Command c;
    int read_id;
    QString serial;
    bool for_held_unit;
    {
        QMutexLocker lock(&mutex);
        c = command;
        if (c != download && c != upload_and_verify)
            return c;
        command = none;
        read_id = command_read;
        serial = command_serial;
        for_held_unit = held_read != 0 && command_read == held_read;
    }
    if (for_held_unit)
        return c;
    report_dropped(c, read_id, serial, "it was given for another unit than the one attached");
    // That unit was read and reported: its loss is news again.
    reported = Picture::unit;
    // The flow may have spent the report of this unit waiting for the
    // command's result; report it again, so that it judges the unit afresh.
    emit sig_DevConn(device_info);
    return none;
}

void SM_A::hold_unit(const DFU::DeviceInfo* unit)
{
    Command dropped = none;
    int dropped_read = 0;
    QString dropped_serial;
    {
        QMutexLocker lock(&mutex);
        held_read = unit ? unit->read_id : 0;
        if (unit) {
            last_read = unit->read_id;
            recent_serials[size_t(last_read) % recent_serials.size()] = unit->serial;
        }
        if ((command == download || command == upload_and_verify) && command_read != held_read) {
            dropped = command;
            dropped_read = command_read;
            dropped_serial = command_serial;
            command = none;
        }
    }
    if (dropped != none)
        report_dropped(dropped, dropped_read, dropped_serial, "the unit it was given for was lost");
}

DFU::DeviceItem SM_A::held_item() const
{
    return DFU::DeviceItem{current_serial, current_devnum};
}

void SM_A::report_dropped(Command c, int read_id, const QString& serial, const char* why)
{
    const QString unit =
        serial.isEmpty() ? QStringLiteral("the read %1").arg(read_id) : QStringLiteral("the unit \"%1\"").arg(serial);
    qInfo().noquote() << QStringLiteral("Dropped the command %1 for %2: %3")
                             .arg(QLatin1String(QMetaEnum::fromType<Command>().valueToKey(c)), unit,
                                  QLatin1String(why));
    emit sig_CommandDropped();
    if (c == download) {
        // The unit asked for is gone or is another: that it is not listed any more is no news, the unit read next
        // is.
        reported = Picture::none;
        emit sig_Problem(Problem::not_written);
    }
}
