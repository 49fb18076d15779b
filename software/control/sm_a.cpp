#include "control/sm_a.h"

#include "process/cancellation.h"
#include "process/progress_sink.h"
#include "usb_watch/usb_watch.h"
#include "workdir/files.h"

#include <QDebug>
#include <QMutexLocker>

#include <utility>

SM_A::SM_A(DFU::FW_Image image_, QString uploaded_FW_bin_path_, QObject* parent)
    : QThread(parent)
    , image(std::move(image_))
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
            unanswered.answered();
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
        unanswered.answered();
        return State::A4;
    }
    return read_new_unit(item);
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
        report_dropped(download, device_info.read_id, current_serial, not_accepted);
        return State::A0;
    }
    if (!begin_write())
        return State::A0;
    emit sig_FwDownloading();
    // Cutting a write leaves the unit half written: a stop request lets it finish.
    DFU::set_cancel_check([this] { return write_must_end(); });
    DFU::RunFailure failure = DFU::RunFailure::none;
    const int code = DFU::download_FW_to_device(image, held_item(), &failure);
    DFU::set_cancel_check([this] { return is_stopping(); });
    end_write();
    unanswered.answered();
    // The unit restarts, or is gone with a half-written flash: either way it is not listed for a while, and that is
    // no news. Its next read, its loss after that, or a restart that takes too long changes the picture.
    reported = Picture::none;
    if (code == 0) {
        reported = Picture::restarting;
        restart_clock.start();
        written_serial = current_serial;
    } else {
        const Picture picture = picture_of(failure);
        if (in_the_way_for_now(picture))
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
    const bool matches = DFU::upload_and_compare_FW_bin(image, uploaded_FW_bin_path, held_item(), &failure);
    // A read-back cut short says nothing of the flash: the verification is dropped and the unit read anew, so that
    // the flow asks for it again.
    if (!matches && count_unanswered(failure)) {
        // The unit is still attached: the window says that it does not answer (after the last try the count has said
        // so), before the flow, given up on the verification, can say that no unit is there.
        if (!unanswered.given_up())
            emit sig_Problem(Problem::not_answering);
        report_dropped(upload_and_verify, device_info.read_id, current_serial,
                       "its read-back did not end within its limit");
        return unanswered.given_up() ? State::A7 : State::A0;
    }
    unanswered.answered();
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
