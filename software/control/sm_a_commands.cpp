// The flow's commands: given for the read the flow accepted, carried out only while the worker still holds that read,
// dropped and told once it does not.
#include "control/sm_a.h"

#include <QDebug>
#include <QMetaEnum>
#include <QMutexLocker>

void SM_A::set_command(Command c, const DFU::DeviceInfo& accepted)
{
    QMutexLocker lock(&mutex);
    command = c;
    // A command for a unit the worker has lost since the flow accepted it
    // stays dropped even if the same unit is read again later.
    command_unit_held = DFU::same_unit(accepted, held);
    command_unit = accepted;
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
    QString serial;
    bool for_held_unit;
    {
        QMutexLocker lock(&mutex);
        c = command;
        if (c != download && c != upload_and_verify)
            return c;
        command = none;
        serial = command_unit.serial;
        for_held_unit = command_unit_held && DFU::same_unit(command_unit, held);
    }
    if (for_held_unit)
        return c;
    report_dropped(c, serial, "it was given for another unit than the one attached");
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
    QString dropped_serial;
    {
        QMutexLocker lock(&mutex);
        held = unit ? *unit : DFU::DeviceInfo();
        if ((command == download || command == upload_and_verify) && !DFU::same_unit(command_unit, held)) {
            dropped = command;
            dropped_serial = command_unit.serial;
            command = none;
        }
    }
    if (dropped != none)
        report_dropped(dropped, dropped_serial, "the unit it was given for was lost");
}

DFU::DeviceItem SM_A::held_item() const
{
    return DFU::DeviceItem{current_serial, current_devnum};
}

void SM_A::report_dropped(Command c, const QString& serial, const char* why)
{
    qInfo().noquote() << QStringLiteral("Dropped the command %1 for the unit \"%2\": %3")
                             .arg(QLatin1String(QMetaEnum::fromType<Command>().valueToKey(c)), serial,
                                  QLatin1String(why));
    emit sig_CommandDropped();
    if (c == download) {
        // The unit asked for is gone or is another: that it is not listed any more is no news, the unit read next
        // is.
        reported = Picture::none;
        emit sig_Problem(Problem::not_written);
    }
}
