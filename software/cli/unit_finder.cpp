#include "cli/unit_finder.h"

#include "process/cancellation.h"
#include "usb_watch/usb_watch.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

namespace {

[[maybe_unused]] const int listing_type_id = qRegisterMetaType<Listing>("Listing");

// What a listing says of the run itself, not of a unit: then it shows no unit, and that says nothing of the bus.
bool run_failed(DFU::RunFailure failure)
{
    return failure == DFU::RunFailure::cannot_run || failure == DFU::RunFailure::not_carried ||
           failure == DFU::RunFailure::no_answer;
}

} // namespace

UnitFinder::UnitFinder(int pause_ms_, QObject* parent)
    : QThread(parent)
    , pause_ms(pause_ms_)
{ }

UnitFinder::~UnitFinder()
{
    stop();
    wait();
}

void UnitFinder::stop()
{
    QMutexLocker lock(&mutex);
    stopping = true;
    wake.wakeAll();
}

bool UnitFinder::stopped()
{
    QMutexLocker lock(&mutex);
    return stopping;
}

void UnitFinder::bus_changed()
{
    QMutexLocker lock(&mutex);
    changed = true;
    wake.wakeAll();
}

bool UnitFinder::pause()
{
    QDeadlineTimer deadline(qMax(pause_ms, 0));
    QMutexLocker lock(&mutex);
    while (!stopping && !changed && !deadline.hasExpired())
        wake.wait(&mutex, deadline);
    changed = false;
    return stopping;
}

void UnitFinder::run()
{
    DFU::set_cancel_check([this] { return stopped(); });
    const DFU::UsbWatch watch([this] { bus_changed(); });
    do {
        const DFU::ScanResult scan = DFU::make_scan();
        if (stopped())
            break;
        Listing listing;
        listing.units = scan.devices;
        listing.failure = scan.failure;
        listing.unopened = scan.unopened;
        listing.ran = !run_failed(scan.failure) &&
                      (scan.code == 0 || !scan.devices.empty() || scan.failure != DFU::RunFailure::unknown);
        emit listed(listing);
    } while (!pause());
    DFU::set_cancel_check({});
}
