// What the worker tells of the units attached: the picture a listing or a run gives, told once each until it changes.
#include "control/sm_a.h"

#include <QDebug>

SM_A::Picture SM_A::picture_of(const DFU::ScanResult& scan)
{
    if (scan.devices.size() > 1)
        return Picture::several;
    if (scan.unit_without_serial)
        return Picture::no_serial;
    const Picture picture = picture_of(scan.failure);
    return picture == Picture::unit ? Picture::none : picture;
}

SM_A::Picture SM_A::picture_of(DFU::RunFailure failure)
{
    switch (failure) {
    case DFU::RunFailure::cannot_run:
        return Picture::helper_fails;
    case DFU::RunFailure::not_carried:
        return Picture::path_not_carried;
    case DFU::RunFailure::access_denied:
        return Picture::access_denied;
    case DFU::RunFailure::open_fails:
        return Picture::open_fails;
    case DFU::RunFailure::no_driver:
        return Picture::no_driver;
    case DFU::RunFailure::busy:
        return Picture::busy;
    case DFU::RunFailure::read_protected:
        return Picture::read_protected;
    case DFU::RunFailure::none:
    case DFU::RunFailure::unknown:
    // counted apart: one such run is no news yet
    case DFU::RunFailure::no_answer:
        break;
    }
    return Picture::unit;
}

bool SM_A::in_the_way_for_now(Picture picture)
{
    return picture == Picture::busy || picture == Picture::helper_fails || picture == Picture::path_not_carried;
}

void SM_A::report(Picture picture)
{
    if (picture == reported)
        return;
    reported = picture;
    Problem problem = Problem::none;
    switch (picture) {
    case Picture::none:
        break;
    case Picture::several:
        qInfo() << "Several units are attached; none is used";
        problem = written_serial.isEmpty() ? Problem::several_units : Problem::several_after_write;
        break;
    case Picture::access_denied:
        problem = Problem::access_denied;
        break;
    case Picture::open_fails:
        problem = Problem::open_fails;
        break;
    case Picture::no_driver:
        qInfo() << "The unit has no USB driver bound that dfu-util can open it through";
        problem = Problem::no_driver;
        break;
    case Picture::busy:
        qInfo() << "The unit is held by another program";
        problem = Problem::busy;
        break;
    case Picture::helper_fails:
        problem = helper_problem();
        break;
    case Picture::path_not_carried:
        problem = Problem::path_not_carried;
        break;
    case Picture::read_protected:
        qInfo() << "The unit is read-protected; it is left as it is";
        problem = Problem::read_protected;
        break;
    case Picture::no_serial:
        qInfo() << "A DFU device without a serial number is attached; it is not used";
        problem = Problem::no_serial;
        break;
    case Picture::not_answering:
        qWarning() << "The unit does not answer:" << unanswered.in_a_row() << "runs in a row were ended at their limit";
        problem = Problem::not_answering;
        break;
    case Picture::unit:
    case Picture::restarting:
        return;
    }
    emit sig_Problem(problem);
}

bool SM_A::refusal_settling(Picture picture)
{
    if (picture != Picture::access_denied && picture != Picture::no_driver) {
        refused_since.invalidate();
        return false;
    }
    if (!refused_since.isValid())
        refused_since.start();
    const int settle_ms = picture == Picture::no_driver ? driver_settle_ms : device_settle_ms;
    // Without a watch of the bus (the listing alone finds units) the listing's first sight is when the unit came.
    return bus_settling(settle_ms) || !refused_since.hasExpired(settle_ms);
}

bool SM_A::count_unanswered(DFU::RunFailure failure)
{
    if (!unanswered.count(failure))
        return false;
    if (unanswered.given_up())
        report(Picture::not_answering);
    return true;
}
