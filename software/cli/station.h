#pragma once

#include "cli/unit_finder.h"
#include "cli/unit_job.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>

class Report;

// The units of one upgrade or verification, each with a job of its own, side by side: finds them by listing, names
// each, starts the jobs the command line asks for, tells the others, and ends with a summary. With --wait it goes on
// until stopped, and judges each unit plugged in; a unit once handled is handled again only after it has been
// unplugged.
class Station : public QObject
{
    Q_OBJECT

public:
    struct Setup
    {
        UnitJob::Mode mode = UnitJob::Mode::upgrade;
        QStringList serials;
        bool all = false;
        bool wait = false;
        Device::FW_Info carried;
        DFU::FW_Image image;
    };

    Station(const Setup& setup, Report* report, QObject* parent = nullptr);
    ~Station() override;

    void start();
    // Ctrl+C or a signal to end: no new write starts; the writes under way finish, then the station ends. Again:
    // says that it is finishing.
    void stop();
    int exit_code() const;

signals:
    // The summary has been told: exit_code() is final.
    void finished();

private:
    void on_listing(const Listing& listing);
    void consider(const DFU::DeviceItem& unit, int units_with_serial);
    bool asked_for(const QString& serial) const;
    void start_job(const DFU::DeviceItem& unit);
    // A unit told without a job: its result record, counted.
    void tell(const DFU::DeviceItem& unit, UnitJob::Outcome outcome, const QString& text);
    void count(UnitJob::Outcome outcome);
    void end_when_done();
    int writes_under_way() const;

    const Setup setup;
    Report* const report;
    UnitFinder* finder;
    std::vector<UnitJob*> jobs;
    // The serials handled (a job, or told) and not unplugged since.
    QSet<QString> handled;
    // The device numbers of the units told as not to be opened, while the listing still shows them so.
    QSet<int> told_unopenable;
    int failed_listings = 0;
    bool listed = false;
    bool stopping = false;
    bool ended = false;
    int next_files_unit = 1;
    std::map<UnitJob::Outcome, int> outcomes;
    int exit = 0;
};
