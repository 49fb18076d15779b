#include "cli/unit_job.h"

#include "control/sm_a.h"
#include "support/timing.h"
#include "workdir/files.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>

UnitJob::UnitJob(const Setup& setup_, QObject* parent)
    : QObject(parent)
    , setup(setup_)
    , worker(new SM_A(setup_.image, Files::path_of(Files::uploaded_FW_bin, setup_.files_unit), this))
    , restart_deadline(new QTimer(this))
{
    const Timing::Durations& waits = Timing::durations();
    worker->bound_serial = setup.unit.serial;
    worker->files_unit = setup.files_unit;
    worker->rescan_pause_ms = waits.rescan_pause_ms;
    worker->poll_interval_ms = waits.poll_interval_ms;
    worker->write_stop_grace_ms = waits.write_after_stop_ms;
    worker->restart_allowance_ms = waits.restart_allowance_ms;
    // Each worker lists every unit on the bus while its own restarts: side by side, a listing every 50 ms each would
    // keep the bus busy with the others' descriptors. A restart takes 0.5 to 2 s; a fifth of a second is soon enough.
    worker->restart_poll_ms = std::max(waits.restart_poll_ms, restart_poll_side_by_side_ms);

    connect(worker, &SM_A::sig_DevConn, this, &UnitJob::on_read);
    connect(worker, &SM_A::sig_Problem, this, &UnitJob::on_problem);
    connect(worker, &SM_A::sig_readingInfo, this, [this] {
        listings_without_unit = 0;
        if (phase == Phase::reading)
            step(QStringLiteral("reading"));
    });
    connect(worker, &SM_A::sig_FwDownloading, this, [this] { step(QStringLiteral("writing"), 0); });
    connect(worker, &SM_A::sig_FwUploading, this, [this] { step(QStringLiteral("verifying"), 0); });
    connect(worker, &SM_A::sig_FwProgress, this, [this](int percent) {
        if (phase == Phase::writing || phase == Phase::verifying)
            step(current_step, percent);
    });
    connect(worker, &SM_A::sig_FwDownloaded, this, &UnitJob::on_downloaded);
    connect(worker, &SM_A::sig_FwUploadedMatches, this, &UnitJob::on_matches);
    connect(worker, &SM_A::sig_FwUploadedDiffers, this, &UnitJob::on_differs);
    connect(worker, &SM_A::sig_CommandDropped, this, [this] {
        if (phase == Phase::writing)
            finish(Outcome::failed, QStringLiteral("not written: the unit attached is no longer the one read"));
        else if (phase == Phase::verifying)
            finish(Outcome::failed, QStringLiteral("not verified: the unit was lost before its read-back"));
    });
    connect(worker, &SM_A::sig_DeviceError, this, [this] {
        if (phase == Phase::reading)
            finish(Outcome::failed, verdict_text(Verdict::unreadable, setup.carried));
    });
    // The worker starts afresh (A0) when its listing does not show its unit; its first start is its own
    connect(worker, &SM_A::sig_A0_entered, this, [this] {
        if (phase != Phase::reading || !started_once) {
            started_once = true;
            return;
        }
        if (++listings_without_unit >= listings_to_give_up)
            finish(Outcome::failed, QStringLiteral("no longer attached: unplugged before it was read"));
    });
    connect(worker, &QThread::finished, this, &UnitJob::on_worker_finished);

    restart_deadline->setSingleShot(true);
    // The worker's own allowance for a restart, and a listing's time beyond it
    restart_deadline->setInterval(waits.restart_allowance_ms + waits.listing_limit_ms);
    connect(restart_deadline, &QTimer::timeout, this, [this] {
        if (phase == Phase::restarting)
            finish(Outcome::failed,
                   QStringLiteral("written, but not back in DFU mode after its restart: not verified"));
    });
}

UnitJob::~UnitJob()
{
    worker->do_stop();
    worker->wait();
}

void UnitJob::start()
{
    worker->start();
}

void UnitJob::stop()
{
    stopping = true;
    worker->do_stop();
}

bool UnitJob::is_writing() const
{
    return worker->is_writing();
}

QString UnitJob::outcome_key(Outcome outcome)
{
    switch (outcome) {
    case Outcome::pending:
        return QStringLiteral("pending");
    case Outcome::upgraded:
        return QStringLiteral("upgraded");
    case Outcome::verified:
        return QStringLiteral("verified");
    case Outcome::current:
        return QStringLiteral("current");
    case Outcome::skipped:
        return QStringLiteral("skipped");
    case Outcome::failed:
        return QStringLiteral("failed");
    case Outcome::refused:
        return QStringLiteral("refused");
    case Outcome::stopped:
        return QStringLiteral("stopped");
    case Outcome::not_attached:
        return QStringLiteral("not-attached");
    }
    return QString();
}

bool UnitJob::ended_well(Outcome outcome)
{
    return outcome == Outcome::upgraded || outcome == Outcome::verified || outcome == Outcome::current ||
           outcome == Outcome::skipped;
}

void UnitJob::on_read(const DFU::DeviceInfo& info)
{
    if (phase == Phase::done)
        return;
    last_read = info;
    const Verdict verdict = verdict_of_read(info, setup.carried);
    if (phase == Phase::restarting) {
        restart_deadline->stop();
        if (verdict != Verdict::current) {
            finish(Outcome::failed, QStringLiteral("written, but the unit still reports revision \"%1\", not %2")
                                        .arg(info.FW_revision, setup.carried.revision));
            return;
        }
        command(SM_A::upload_and_verify, QStringLiteral("verifying"));
        return;
    }
    if (phase != Phase::reading)
        return;
    switch (verdict) {
    case Verdict::upgrade:
        if (setup.mode == Mode::verify)
            command(SM_A::upload_and_verify, QStringLiteral("verifying"));
        else if (stopping)
            finish(Outcome::stopped, QStringLiteral("not written: the program was stopped"));
        else
            command(SM_A::download, QStringLiteral("writing"));
        return;
    case Verdict::current:
        // A unit --all did not match is left alone; one asked for is read back, so that it ends well for certain
        if (setup.mode == Mode::upgrade && !setup.named)
            finish(Outcome::skipped, verdict_text(verdict, setup.carried));
        else
            command(SM_A::upload_and_verify, QStringLiteral("verifying"));
        return;
    case Verdict::other_product:
        finish(setup.named ? Outcome::refused : Outcome::skipped, verdict_text(verdict, setup.carried));
        return;
    default:
        finish(Outcome::refused, verdict_text(verdict, setup.carried));
        return;
    }
}

void UnitJob::on_problem(Problem problem)
{
    if (phase == Phase::done)
        return;
    switch (problem) {
    case Problem::write_failed:
        write_failed = true;
        return;
    case Problem::not_read_back:
        not_read_back = true;
        return;
    case Problem::read_protected:
        finish(Outcome::refused, verdict_text(Verdict::read_protected, setup.carried));
        return;
    case Problem::several_units:
    case Problem::several_after_write:
        // A write under way ends first; a written unit beside another with its serial cannot be checked
        if (phase == Phase::restarting)
            finish(Outcome::failed,
                   QStringLiteral("written, but another unit with the same serial is attached: not verified"));
        else if (phase != Phase::writing)
            finish(Outcome::refused, verdict_text(Verdict::duplicate_serial, setup.carried));
        return;
    case Problem::not_answering:
        finish(Outcome::failed, verdict_text(Verdict::not_answering, setup.carried));
        return;
    case Problem::busy:
        if (phase == Phase::writing)
            write_failed = true;
        else
            step(QStringLiteral("waiting: another program holds it"));
        return;
    case Problem::helper_fails:
    case Problem::unsafe_directory:
    case Problem::files_not_prepared:
    case Problem::cannot_run_programs:
    case Problem::path_not_carried:
        if (phase == Phase::writing)
            write_failed = true;
        finish(Outcome::failed, QStringLiteral("dfu-util cannot run: %1").arg(QLatin1String(problem_name(problem))));
        return;
    default:
        return;
    }
}

void UnitJob::on_downloaded()
{
    if (phase != Phase::writing)
        return;
    if (write_failed) {
        finish(Outcome::failed, QStringLiteral("the write failed: the unit may hold part of the new firmware and "
                                               "stays in DFU mode"));
        return;
    }
    written = true;
    if (stopping) {
        finish(Outcome::stopped, QStringLiteral("written, not verified: the program was stopped"));
        return;
    }
    phase = Phase::restarting;
    step(QStringLiteral("restarting"));
    restart_deadline->start();
}

void UnitJob::on_matches()
{
    if (phase != Phase::verifying)
        return;
    if (written)
        finish(Outcome::upgraded, QStringLiteral("upgraded to %1 and verified").arg(setup.carried.revision));
    else if (verdict_of_read(last_read, setup.carried) == Verdict::current && setup.mode == Mode::upgrade)
        finish(Outcome::current, QStringLiteral("already current, verified"));
    else
        finish(Outcome::verified, QStringLiteral("verified: it holds %1").arg(setup.carried.revision));
}

void UnitJob::on_differs()
{
    if (phase != Phase::verifying)
        return;
    // A read-back that a stop cut short says nothing of the flash
    if (not_read_back && stopping) {
        finish(Outcome::stopped, written ? QStringLiteral("written, not verified: the program was stopped")
                                         : QStringLiteral("not verified: the program was stopped"));
        return;
    }
    if (not_read_back) {
        finish(Outcome::failed, QStringLiteral("could not be read back: nothing is known of its flash"));
        return;
    }
    // A current unit whose flash is not the image is written, as one of another revision is
    if (!written && setup.mode == Mode::upgrade && !stopping) {
        command(SM_A::download, QStringLiteral("writing"));
        return;
    }
    if (written)
        finish(Outcome::failed, QStringLiteral("written, but the verification found a difference"));
    else if (verdict_of_read(last_read, setup.carried) == Verdict::upgrade)
        finish(Outcome::failed, QStringLiteral("the verification found a difference: it runs revision \"%1\", not %2")
                                    .arg(last_read.FW_revision, setup.carried.revision));
    else
        finish(Outcome::failed, QStringLiteral("the verification found a difference"));
}

void UnitJob::on_worker_finished()
{
    if (outcome_ == Outcome::pending) {
        finish(Outcome::stopped, written ? QStringLiteral("written, not verified: the program was stopped")
                                         : QStringLiteral("not done: the program was stopped"));
    }
    ended_ = true;
    emit ended();
}

void UnitJob::command(int c, const QString& name)
{
    not_read_back = false;
    write_failed = false;
    phase = c == SM_A::download ? Phase::writing : Phase::verifying;
    current_step = name;
    worker->set_command(static_cast<SM_A::Command>(c), last_read.read_id);
}

void UnitJob::step(const QString& name, int percent)
{
    current_step = name;
    QJsonObject r = unit_fields(QStringLiteral("step"));
    r.insert(QStringLiteral("step"), name);
    if (percent >= 0)
        r.insert(QStringLiteral("percent"), percent);
    emit record(r);
}

void UnitJob::finish(Outcome outcome, const QString& text)
{
    if (phase == Phase::done)
        return;
    phase = Phase::done;
    outcome_ = outcome;
    restart_deadline->stop();
    QJsonObject r = unit_fields(QStringLiteral("result"));
    r.insert(QStringLiteral("outcome"), outcome_key(outcome));
    r.insert(QStringLiteral("text"), text);
    qInfo().noquote() << QStringLiteral("Unit \"%1\": %2").arg(setup.unit.serial, text);
    emit record(r);
    worker->do_stop();
}

QJsonObject UnitJob::unit_fields(const QString& event) const
{
    QJsonObject r{{QStringLiteral("event"), event},
                  {QStringLiteral("serial"), setup.unit.serial},
                  {QStringLiteral("devnum"), setup.unit.devnum}};
    if (last_read.valid && !last_read.OTP.blank)
        r.insert(QStringLiteral("product"), last_read.OTP.product_name());
    if (last_read.valid && !last_read.FW_revision.isEmpty())
        r.insert(QStringLiteral("revision"), last_read.FW_revision);
    return r;
}
