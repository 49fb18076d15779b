#pragma once

#include "operations/device_operations.h"

#include <QMetaType>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

// What one listing showed of the units attached.
struct Listing
{
    std::vector<DFU::DeviceItem> units;
    // Why the listing could not use a unit it saw (access, driver, another program), or why it did not run.
    DFU::RunFailure failure = DFU::RunFailure::none;
    // The units it could not open, at their device numbers where dfu-util prints them.
    std::vector<DFU::UnitNotOpened> unopened;
    // The listing ran: its units are all there are (a listing that failed shows none, which says nothing).
    bool ran = false;
};
Q_DECLARE_METATYPE(Listing)

// Lists the units attached, again and again on a thread of its own, until stopped: at once after a change on the bus,
// otherwise after pause_ms. Each unit's worker lists on its own to find its unit; this listing is the one that
// finds units to work on.
class UnitFinder : public QThread
{
    Q_OBJECT

public:
    UnitFinder(int pause_ms, QObject* parent = nullptr);
    ~UnitFinder() override;

    // Ends the thread after the listing under way, which it cuts short.
    void stop();

signals:
    void listed(Listing listing);

protected:
    void run() override;

private:
    bool stopped();
    // Sleeps pause_ms unless stopped or the bus changes; true when stopped.
    bool pause();
    void bus_changed();

    const int pause_ms;
    QMutex mutex;
    QWaitCondition wake;
    bool stopping = false;
    bool changed = false;
};
