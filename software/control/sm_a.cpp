#include "control/sm_a.h"

#include "process/cancellation.h"
#include "process/progress_sink.h"
#include "usb_watch/usb_watch.h"
#include "workdir/files.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMetaEnum>
#include <QMutexLocker>

#include <utility>

SM_A::SM_A(QString desired_FW_dfu_path_, QString desired_FW_bin_path_, QString uploaded_FW_bin_path_, QObject* parent)
    : QThread(parent)
    , desired_FW_dfu_path(std::move(desired_FW_dfu_path_))
    , desired_FW_bin_path(std::move(desired_FW_bin_path_))
    , uploaded_FW_bin_path(std::move(uploaded_FW_bin_path_))
{
    qDebug() << "SM_A created";
}

SM_A::~SM_A()
{
    {
        QMutexLocker lock(&mutex);
        request_stop();
    }
    qDebug() << "SM_A: Waiting in dtor";
    wait();
}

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

void SM_A::request_stop()
{
    if (!stopping)
        since_stop_request.start();
    stopping = true;
    stop_command_or_bus_change.wakeAll();
}

void SM_A::do_stop()
{
    QMutexLocker lock(&mutex);
    request_stop();
}

void SM_A::do_stop_at_once()
{
    QMutexLocker lock(&mutex);
    request_stop();
    stopping_at_once = true;
}

bool SM_A::is_writing()
{
    QMutexLocker lock(&mutex);
    return writing;
}

bool SM_A::begin_write()
{
    QMutexLocker lock(&mutex);
    writing = !stopping;
    return writing;
}

void SM_A::end_write()
{
    QMutexLocker lock(&mutex);
    writing = false;
}

bool SM_A::write_must_end()
{
    bool grace_over = false;
    {
        QMutexLocker lock(&mutex);
        if (stopping_at_once)
            return true;
        grace_over = stopping && since_stop_request.hasExpired(write_stop_grace_ms);
    }
    if (grace_over)
        qWarning() << "The firmware write still runs" << write_stop_grace_ms / 1000.0
                   << "s after the stop request; ending it";
    return grace_over;
}

bool SM_A::is_stopping()
{
    QMutexLocker lock(&mutex);
    return stopping;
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
        qWarning() << "The unit does not answer:" << unanswered_runs << "runs in a row were ended at their limit";
        problem = Problem::not_answering;
        break;
    case Picture::unit:
    case Picture::restarting:
        return;
    }
    emit sig_Problem(problem);
}

bool SM_A::sleep_unless_stopping(int ms, bool until_command)
{
    // QDeadlineTimer treats a negative time as "forever".
    QDeadlineTimer deadline(qMax(ms, 0));
    QMutexLocker lock(&mutex);
    // The wait gives the mutex up while it sleeps; looping covers spurious
    // wake-ups.
    while (!stopping && !bus_changed && !(until_command && command != none) && !deadline.hasExpired())
        stop_command_or_bus_change.wait(&mutex, deadline);
    // A change of the bus cuts one wait short, also one that came during the
    // listing before it: the next listing sees what changed.
    bus_changed = false;
    return stopping;
}

void SM_A::note_bus_change()
{
    QMutexLocker lock(&mutex);
    bus_changed = true;
    since_bus_change.start();
    stop_command_or_bus_change.wakeAll();
}

bool SM_A::bus_settling(int settle_ms)
{
    QMutexLocker lock(&mutex);
    return since_bus_change.isValid() && !since_bus_change.hasExpired(settle_ms);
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
    // Without a watch of the bus (the listing alone finds units) the listing's first sight is when the unit came
    return bus_settling(settle_ms) || !refused_since.hasExpired(settle_ms);
}

bool SM_A::count_unanswered(DFU::RunFailure failure)
{
    if (failure != DFU::RunFailure::no_answer)
        return false;
    ++unanswered_runs;
    if (given_up())
        report(Picture::not_answering);
    return true;
}

void SM_A::answered()
{
    unanswered_runs = 0;
}

bool SM_A::given_up() const
{
    return unanswered_runs >= unanswered_runs_to_tell;
}

void SM_A::run()
{
    Files::set_thread_unit(files_unit);
    // A stop request also ends a dfu-util run that is under way (a write
    // excepted), so that the thread ends in bounded time in every state.
    DFU::set_cancel_check([this] { return is_stopping(); });
    DFU::set_progress_sink([this](int percent) { emit sig_FwProgress(percent); });
    DFU::set_run_sinks({[this] { emit sig_FwRunStarted(); }, [this] { emit sig_Problem(Problem::write_slow); }});
    // A unit plugged in or pulled is listed at once, not at the end of the pause.
    const DFU::UsbWatch watch([this] { note_bus_change(); });

    State state = State::A0;
    while (state != State::ended)
        state = enter(state);

    DFU::set_cancel_check({});
    DFU::set_progress_sink({});
    DFU::set_run_sinks({});
}

SM_A::State SM_A::enter(State state)
{
    switch (state) {
    case State::A0:
        return forget_unit();
    case State::A1:
        return pause_before_listing();
    case State::A2:
        return list_units();
    case State::A4:
        return wait_for_command();
    case State::A5:
        return write_firmware();
    case State::A6:
        return verify_firmware();
    case State::A7:
        return stay_away_from_unit();
    case State::ended:
        break;
    }
    return State::ended;
}

SM_A::State SM_A::forget_unit()
{
    emit sig_A0_entered();
    current_serial.clear();
    current_devnum = -1;
    hold_unit(nullptr);
    return State::A1;
}

SM_A::State SM_A::pause_before_listing()
{
    emit sig_A1_entered();
    if (is_stopping())
        return State::ended;
    device_info = DFU::DeviceInfo();
    emit sig_NoDevConn();
    // The written unit is read again as soon as it is back.
    const int pause_ms = reported == Picture::restarting && !restart_clock.hasExpired(restart_allowance_ms)
                             ? restart_poll_ms
                             : rescan_pause_ms;
    if (std::exchange(listed_before, true) && sleep_unless_stopping(pause_ms))
        return State::ended;
    return State::A2;
}

SM_A::State SM_A::list_units()
{
    emit sig_A2_entered();
    emit sig_scanning();
    const DFU::ScanResult scan = scan_units();
    const bool no_answer = count_unanswered(scan.failure);
    if (scan.code != 0 || scan.devices.size() != 1) {
        if (!no_answer) {
            answered();
            const Picture picture = picture_of(scan);
            // A unit just plugged in may be listed before udev lets this user open it, or before Windows has bound
            // its driver.
            const bool settling = refusal_settling(picture);
            // A restarting unit is away for a while, which is no news; another unit beside it is, at once: the
            // written one cannot be checked while it is there.
            const bool away_for_now =
                reported == Picture::restarting && !restart_clock.hasExpired(restart_allowance_ms);
            if (!settling && (!away_for_now || picture == Picture::several))
                report(picture);
            // The written unit has not come back: no unit is left to check.
            if (picture == Picture::none && !away_for_now)
                written_serial.clear();
        }
        return State::A0;
    }
    refused_since.invalidate();
    const DFU::DeviceItem& item = scan.devices.front();
    if (item.serial == current_serial && item.devnum == current_devnum) {
        answered();
        return State::A4;
    }
    return read_new_unit(item);
}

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
        return given_up() ? State::A7 : State::A0;
    answered();
    const Picture picture = picture_of(failure);
    if (picture != Picture::unit)
        report(picture);
    // A unit another program holds is read again once it is free; nothing is wrong with it.
    if (picture == Picture::busy || picture == Picture::helper_fails || picture == Picture::path_not_carried)
        return State::A0;
    emit sig_DeviceError(r.text);
    return State::A7;
}

SM_A::State SM_A::wait_for_command()
{
    emit sig_A4_entered();
    // A command wakes the wait, so a click starts the write at once.
    if (is_stopping() || sleep_unless_stopping(poll_interval_ms, true))
        return State::ended;
    switch (take_command()) {
    case upload_and_verify:
        return State::A6;
    case download:
        return State::A5;
    case none:
        break;
    }
    return State::A2;
}

SM_A::State SM_A::write_firmware()
{
    emit sig_A5_entered();
    // The serial alone does not make the unit: one with a cloned serial, or whose identity changed, may be in the
    // place of the one the flow accepted since it was read. Its OTP block is read again just before the write;
    // another unit is judged afresh, as a new one.
    const char* not_accepted = unit_no_longer_accepted();
    // A stop requested after the command was taken ends the worker before anything is written; a read it cut short
    // says nothing about the unit.
    if (is_stopping())
        return State::A0;
    if (not_accepted) {
        report_dropped(download, current_serial, not_accepted);
        return State::A0;
    }
    if (!begin_write())
        return State::A0;
    emit sig_FwDownloading();
    // Cutting a write leaves the unit half written: a stop request lets it finish.
    DFU::set_cancel_check([this] { return write_must_end(); });
    DFU::RunFailure failure = DFU::RunFailure::none;
    const int code = DFU::download_FW_to_device(desired_FW_bin_path, held_item(), &failure);
    DFU::set_cancel_check([this] { return is_stopping(); });
    end_write();
    answered();
    // The unit restarts, or is gone with a half-written flash: either way it is not listed for a while, and that is
    // no news. Its next read, its loss after that, or a restart that takes too long changes the picture.
    reported = Picture::none;
    if (code == 0) {
        reported = Picture::restarting;
        restart_clock.start();
        written_serial = current_serial;
    } else {
        const Picture picture = picture_of(failure);
        if (picture == Picture::busy || picture == Picture::helper_fails || picture == Picture::path_not_carried)
            report(picture);
        else
            emit sig_Problem(Problem::write_failed);
    }
    emit sig_FwDownloaded();
    return State::A0;
}

SM_A::State SM_A::verify_firmware()
{
    emit sig_A6_entered();
    emit sig_FwUploading();
    DFU::RunFailure failure = DFU::RunFailure::none;
    const bool matches =
        DFU::upload_and_compare_FW_bin(desired_FW_bin_path, uploaded_FW_bin_path, held_item(), &failure);
    // A read-back cut short says nothing of the flash: the verification is dropped and the unit read anew, so that
    // the flow asks for it again.
    if (!matches && count_unanswered(failure)) {
        // The unit is still attached: the window says that it does not answer (after the last try the count has said
        // so), before the flow, given up on the verification, can say that no unit is there.
        if (!given_up())
            emit sig_Problem(Problem::not_answering);
        report_dropped(upload_and_verify, current_serial, "its read-back did not end within its limit");
        return given_up() ? State::A7 : State::A0;
    }
    answered();
    if (matches) {
        qDebug() << "Uploaded FW matches";
        emit sig_FwUploadedMatches();
        return State::A2;
    }
    // The flow offers the write again either way. Whether the flash was compared at all is told first, so that the
    // window never says that it differs when it was not read.
    const Picture picture = picture_of(failure);
    if (picture != Picture::unit) {
        // The read-back could not even start: why.
        qDebug() << "Uploaded FW not compared:" << failure;
        report(picture);
    } else if (failure != DFU::RunFailure::none) {
        qInfo() << "The firmware of the unit could not be read back; it is not known whether it matches";
        emit sig_Problem(Problem::not_read_back);
    } else {
        qDebug() << "Uploaded FW does not match";
    }
    emit sig_FwUploadedDiffers();
    return State::A2;
}

SM_A::State SM_A::stay_away_from_unit()
{
    emit sig_A7_entered();
    // Stays away from the faulty unit while it is the one unit listed; a stop request ends the wait on any pass.
    // Each listing is announced, as in A2.
    while (!sleep_unless_stopping(poll_interval_ms)) {
        emit sig_scanning();
        const DFU::ScanResult scan = scan_units();
        count_unanswered(scan.failure);
        if (!lists_only(scan, current_serial))
            break;
    }
    return State::A0;
}

bool SM_A::lists_only(const DFU::ScanResult& scan, const QString& serial)
{
    return scan.code == 0 && scan.devices.size() == 1 && scan.devices.front().serial == serial;
}

DFU::ScanResult SM_A::units_with_serial(const DFU::ScanResult& scan, const QString& serial)
{
    DFU::ScanResult own;
    for (const DFU::DeviceItem& item : scan.devices)
        if (item.serial == serial)
            own.devices.push_back(item);
    own.code = own.devices.size() == 1 ? 0 : 1;
    switch (scan.failure) {
    case DFU::RunFailure::cannot_run:
    case DFU::RunFailure::not_carried:
    case DFU::RunFailure::no_answer:
        own.failure = scan.failure;
        break;
    default:
        break;
    }
    return own;
}

DFU::ScanResult SM_A::scan_units() const
{
    const DFU::ScanResult scan = DFU::make_scan();
    return bound_serial.isEmpty() ? scan : units_with_serial(scan, bound_serial);
}

void SM_A::enable_debug_output()
{
    qInfo() << "SM_A: Adding connections to show debug output (state transitions)";

    // Runs in the emitting (worker) thread.
    auto show = [this](const char* name, bool repeating) {
        const QString n = QString::fromLatin1(name);
        if (!previous_was_repeating.load() || (n != QLatin1String("NoDevConn") && n != QLatin1String("scanning")))
            qDebug() << (QStringLiteral("SM_A: /sig_") + n);
        previous_was_repeating.store(repeating);
    };

    auto on = [this, show](auto sig, const char* name, bool repeating) {
        connect(
            this, sig, this, [show, name, repeating] { show(name, repeating); }, Qt::DirectConnection);
    };
    on(&SM_A::sig_NoDevConn, "NoDevConn", true);
    on(&SM_A::sig_scanning, "scanning", true);
    on(&SM_A::sig_readingInfo, "readingInfo", false);
    on(&SM_A::sig_DevConn, "DevConn", false);
    on(&SM_A::sig_FwDownloading, "FwDownloading", false);
    on(&SM_A::sig_FwDownloaded, "FwDownloaded", false);
    on(&SM_A::sig_FwUploading, "FwUploading", false);
    on(&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers", false);
    on(&SM_A::sig_FwUploadedMatches, "FwUploadedMatches", false);
}
