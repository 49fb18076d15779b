/*
 * Follows the listings of attached units, starts a UnitJob for a unit asked for and adds the
 * outcomes up into an exit code. The finder's listings arrive in on_listing, which settles what
 * can be told at once and passes each unit to consider. Outcomes, from a job or from tell, are
 * added by count. end_when_done is called wherever the work may have run out and emits finished
 * once. Without --wait one listing that ran is enough; with it the station goes on until stop().
 */
#include "cli/station.h"

#include "cli/cli_options.h"
#include "cli/report.h"
#include "cli/verdict.h"
#include "support/timing.h"
#include "workdir/files.h"

#include <QDebug>
#include <QJsonObject>
#include <QMap>

#include <algorithm>

namespace {

// Listings in a row that did not run before a run without --wait gives up: dfu-util passed its test at start, so
// one that fails again and again will not list the units.
constexpr int listings_to_give_up = 3;

} // namespace

Station::Station(const Setup& setup_, Report* report_, QObject* parent)
    : QObject(parent)
    , setup(setup_)
    , report(report_)
    , finder(new UnitFinder(Timing::durations().rescan_pause_ms, this))
{
    connect(finder, &UnitFinder::listed, this, &Station::on_listing);
}

Station::~Station()
{
    // The finder and the jobs are children of this object, deleted by QObject's destructor after
    // this body; they are stopped here first.
    finder->stop();
    for (UnitJob* job : jobs)
        job->stop();
}

void Station::start()
{
    finder->start();
}

bool Station::asked_for(const QString& serial) const
{
    return setup.all || setup.serials.contains(serial, Qt::CaseInsensitive);
}

void Station::on_listing(const Listing& listing)
{
    // A listing that still comes after a stop or the end is dropped. Without --wait the first
    // listing that ran settles which units are worked on.
    if (stopping || ended || (listed && !setup.wait))
        return;
    if (!listing.ran) {
        // Counts failures in a row, as a listing that ran sets it back to 0: fail, fail, success,
        // fail leaves 1. With --wait the station keeps trying however many fail.
        if (++failed_listings >= listings_to_give_up && !setup.wait) {
            qCritical() << "dfu-util does not list the units:" << listing.failure;
            exit = CliExit::cannot_run;
            // Set although nothing was listed, because without --wait end_when_done needs it, or a
            // stop, to end the run.
            listed = true;
            finder->stop();
            end_when_done();
        }
        return;
    }
    failed_listings = 0;
    listed = true;

    QMap<QString, int> units_with_serial;
    for (const DFU::DeviceItem& unit : listing.units)
        ++units_with_serial[unit.serial];
    // A unit unplugged once its job has ended is handled anew when it comes back
    for (auto it = handled.begin(); it != handled.end();) {
        // A unit missing from a listing while its job still runs stays handled, so its return does
        // not start a second job.
        const bool busy = std::any_of(jobs.begin(), jobs.end(), [&](const UnitJob* job) {
            return !job->has_ended() && job->unit().serial == *it;
        });
        if (!busy && !units_with_serial.contains(*it)) {
            report->record({{QStringLiteral("event"), QStringLiteral("unplugged")},
                            {QStringLiteral("serial"), *it},
                            {QStringLiteral("text"), QStringLiteral("unplugged")}});
            it = handled.erase(it);
        } else
            ++it;
    }
    for (const DFU::DeviceItem& unit : listing.units)
        consider(unit, units_with_serial.value(unit.serial));

    // A unit the listing could not open shows no serial: told at its device number, once while it stays so
    QSet<int> unopenable;
    for (const DFU::UnitNotOpened& unit : listing.unopened) {
        unopenable.insert(unit.devnum);
        if (told_unopenable.contains(unit.devnum))
            continue;
        const QString text = verdict_text(verdict_of_failure(unit.failure), setup.carried);
        // With --all this unit was asked for, so it counts as refused. With named serials it
        // cannot be matched to one of them, so it gets a warning and adds no outcome.
        if (setup.all)
            tell({QString(), unit.devnum}, UnitJob::Outcome::refused, text);
        else
            qWarning().noquote()
                << QStringLiteral("A unit is attached that %1; it may be one of those named").arg(text);
    }
    // Replaced, not added to: a device number absent from one listing is told again if it comes
    // back.
    told_unopenable = unopenable;

    if (!setup.wait) {
        for (const QString& serial : setup.serials) {
            const bool listed_unit = std::any_of(listing.units.begin(), listing.units.end(), [&](const auto& unit) {
                return unit.serial.compare(serial, Qt::CaseInsensitive) == 0;
            });
            if (!listed_unit)
                tell({serial, -1}, UnitJob::Outcome::not_attached, QStringLiteral("not attached"));
        }
        finder->stop();
        end_when_done();
    }
}

void Station::consider(const DFU::DeviceItem& unit, int units_with_serial)
{
    const QString key = unit.serial.isEmpty() ? QStringLiteral("(no serial)") : unit.serial;
    if (handled.contains(key))
        return;
    if (unit.serial.isEmpty()) {
        if (setup.all) {
            handled.insert(key);
            tell(unit, UnitJob::Outcome::refused, verdict_text(Verdict::no_serial, setup.carried));
        }
        return;
    }
    if (!asked_for(unit.serial))
        return;
    if (units_with_serial > 1) {
        // Told for each of them, by its device number; the serial stays handled until none has it
        tell(unit, UnitJob::Outcome::refused, verdict_text(Verdict::duplicate_serial, setup.carried));
        return;
    }
    // Marked before the job starts, so that later listings pass the unit over, even after its job
    // has ended, until it is unplugged.
    handled.insert(key);
    start_job(unit);
}

void Station::start_job(const DFU::DeviceItem& unit)
{
    UnitJob::Setup job_setup;
    job_setup.unit = unit;
    job_setup.mode = setup.mode;
    job_setup.named = !setup.all;
    job_setup.carried = setup.carried;
    job_setup.image = setup.image;
    // The units of one run are few; a station that goes on for a day uses the names again once they are free
    job_setup.files_unit = next_files_unit;
    // Goes round from most_units to 1: with a most_units of 8, 7 gives 8 and 8 gives 1.
    next_files_unit = next_files_unit % Files::most_units + 1;
    auto* job = new UnitJob(job_setup, this);
    jobs.push_back(job);
    connect(job, &UnitJob::record, this, [this](const QJsonObject& r) { report->record(r); });
    connect(job, &UnitJob::ended, this, [this, job] {
        count(job->outcome());
        // Out of the list first, since end_when_done waits for it to be empty. The job is still
        // inside its own signal, so deleteLater puts off its deletion.
        jobs.erase(std::remove(jobs.begin(), jobs.end(), job), jobs.end());
        job->deleteLater();
        end_when_done();
    });
    job->start();
}

void Station::tell(const DFU::DeviceItem& unit, UnitJob::Outcome outcome, const QString& text)
{
    count(outcome);
    report->record({{QStringLiteral("event"), QStringLiteral("result")},
                    {QStringLiteral("serial"), unit.serial},
                    {QStringLiteral("devnum"), unit.devnum},
                    {QStringLiteral("outcome"), UnitJob::outcome_key(outcome)},
                    {QStringLiteral("text"), text}});
}

void Station::count(UnitJob::Outcome outcome)
{
    ++outcomes[outcome];
}

int Station::writes_under_way() const
{
    return static_cast<int>(std::count_if(jobs.begin(), jobs.end(),
                                          [](const UnitJob* job) { return !job->has_ended() && job->is_writing(); }));
}

void Station::stop()
{
    // Counted before the jobs are told to stop, so the text gives the writes as they were at the
    // request. A repeated request reports the current count and changes nothing else.
    const int writes = writes_under_way();
    const QString text =
        writes == 0 ? QStringLiteral("Stopping: no write is under way.")
        : stopping  ? QStringLiteral("Still finishing %1 write(s) under way; the program ends once they have "
                                      "ended.")
                         .arg(writes)
                   : QStringLiteral("Stopping: no new write starts; %1 write(s) under way finish first.").arg(writes);
    report->record({{QStringLiteral("event"), QStringLiteral("stopping")},
                    {QStringLiteral("writes"), writes},
                    {QStringLiteral("text"), text}});
    if (stopping)
        return;
    stopping = true;
    finder->stop();
    for (UnitJob* job : jobs)
        job->stop();
    end_when_done();
}

void Station::end_when_done()
{
    // Waits for the last job, and then for a stop or, without --wait, for listed. The ended flag
    // keeps the summary and finished from coming twice.
    if (ended || !jobs.empty() || !(stopping || (listed && !setup.wait)))
        return;
    ended = true;
    int results = 0;
    int not_well = 0;
    int well_done = 0;
    QJsonObject summary{{QStringLiteral("event"), QStringLiteral("summary")}};
    QStringList parts;
    for (const auto& [outcome, n] : outcomes) {
        results += n;
        if (!UnitJob::ended_well(outcome))
            not_well += n;
        else if (outcome != UnitJob::Outcome::skipped)
            well_done += n;
        summary.insert(UnitJob::outcome_key(outcome), n);
        parts << QStringLiteral("%1 %2").arg(n).arg(UnitJob::outcome_key(outcome));
    }
    // Nothing named was attached: nothing to do, as with no unit at all
    const auto missing = outcomes.find(UnitJob::Outcome::not_attached);
    // Also true with no results at all, as 0 == 0. Two results with one not_attached compare 2
    // with 1, so the choice goes on to the cases below.
    const bool none_attached = results == (missing == outcomes.end() ? 0 : missing->second);
    // A cannot_run set by on_listing is kept. The order matters: one bad outcome makes the run
    // failed whatever else went well, and skipped units that ended well leave well_done at 0,
    // which gives nothing_to_do.
    if (exit != CliExit::cannot_run)
        exit = none_attached    ? CliExit::nothing_to_do
               : not_well > 0   ? CliExit::failed
               : well_done == 0 ? CliExit::nothing_to_do
                                : CliExit::done;
    summary.insert(QStringLiteral("exit_code"), exit);
    summary.insert(QStringLiteral("text"), results == 0 ? QStringLiteral("Summary: no unit to work on.")
                                                        : QStringLiteral("Summary: %1.").arg(parts.join(", ")));
    report->record(summary);
    emit finished();
}

// Final once finished has been emitted, since end_when_done settles the value just before.
int Station::exit_code() const
{
    return exit;
}
