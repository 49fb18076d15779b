#pragma once
#include "control/problem.h"
#include "control/unanswered_runs.h"
#include "operations/device_operations.h"
#include "support/timing.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <array>
#include <atomic>

// The device worker: polls for exactly one DfuSe unit, reads a newly seen
// unit, and carries out the flow's commands one at a time. Every device
// operation runs on this thread; everything is reported by signals.
class SM_A : public QThread
{
    Q_OBJECT

public:
    enum Command {
        none = 0,
        download = 1,
        upload_and_verify = 2,
    };
    Q_ENUM(Command)

    // The image to write and to hold the read-back against, and the file in which the read-back is left.
    SM_A(DFU::FW_Image image, QString uploaded_FW_bin_path, QObject* parent = nullptr);
    ~SM_A() override;

    // A command belongs to the read it was given for, the one the flow
    // accepted (the read_id that sig_DevConn() carried): the worker carries it
    // out only while it holds that read, and drops it once that unit is lost
    // or found to be another. A write also reads the unit's OTP block again
    // first.
    void set_command(Command c, int read_id);
    Command get_command();
    void do_stop();
    bool is_stopping();
    // A firmware write that has started is not cut by do_stop(): the worker stops once it has ended. This ends it
    // all the same, for a user who insists.
    void do_stop_at_once();
    // True from the moment the worker has committed to a write until the write has returned. After do_stop() it
    // can only turn false.
    bool is_writing();

    void enable_debug_output();

    // Written and read by the worker thread only while it runs. The flow
    // gets its own copy with sig_DevConn(), never reads this one.
    DFU::DeviceInfo device_info;
    QString current_serial;
    // The device number the listing showed with current_serial; -1 when none.
    int current_devnum = -1;
    // Set before the thread starts.
    DFU::FW_Image image;
    QString uploaded_FW_bin_path;
    // Set before the thread starts: the serial of the one unit this worker looks at, whatever else is attached; the
    // listing shows it the lines of that serial alone. Empty: the worker uses exactly one unit attached, whichever.
    QString bound_serial;
    // Set before the thread starts: the unit whose upload files in the working directory this worker's runs use, for
    // workers side by side (Files::file_name); 0, the files' own names, for the one worker of the window.
    int files_unit = 0;

private:
    // Guarded by mutex: the pending command, the read it is for and that read's serial (empty where it is not one of
    // the recent reads); the read the worker holds (0: none); the last read it reported with sig_DevConn().
    Command command = none;
    int command_read = 0;
    QString command_serial;
    int held_read = 0;
    int last_read = 0;
    // The serials of the last reads, at read_id modulo their number, so that a command that comes late is logged
    // with the unit it was meant for.
    std::array<QString, 16> recent_serials;
    // Reads of a unit so far: each read's read_id. Worker thread only.
    int reads = 0;

public:
    // Set before the thread starts, read only by it afterwards.
    // Until start-up hands over Timing's pauses: 200 ms steps, short enough that a worker made by itself sees a
    // unit at once, long enough that its listings take a small share of the time.
    int rescan_pause_ms = 200;
    int poll_interval_ms = 200;
    // Whether the worker has listed the units yet: its first listing comes without the rescan pause, so that a unit
    // attached at start is seen at once. Set before the start, the first listing waits too.
    bool listed_before = false;
    // How long a write may still run after a stop request before it is ended: a hung dfu-util must not keep the
    // program forever (Timing's write_after_stop_ms).
    int write_stop_grace_ms = Timing::Durations().write_after_stop_ms;
    // How long a unit may take to come back after its write before the listing's word on it counts again (Timing's
    // restart_allowance_ms).
    int restart_allowance_ms = Timing::Durations().restart_allowance_ms;
    // The pause between two listings while the written unit restarts, within the allowance above.
    int restart_poll_ms = Timing::durations().restart_poll_ms;
    // How long after a change of the bus, or after the listing first shows it, a unit that this user may not open
    // is not told yet; and a unit that has no driver bound (Windows).
    int device_settle_ms = Timing::durations().device_settle_ms;
    int driver_settle_ms = Timing::durations().driver_settle_ms;

private:
    bool stopping = false;
    bool stopping_at_once = false;
    bool writing = false;
    QElapsedTimer since_stop_request;
    // A device node appeared, went or changed since the worker last slept, and when the last did.
    bool bus_changed = false;
    QElapsedTimer since_bus_change;
    QMutex mutex;
    // Wakes a sleeping worker when a stop is requested, a command is given
    // (only A4's sleep ends for it) or the bus changes.
    QWaitCondition stop_command_or_bus_change;

    // The last signal the debug output showed was one of the polling ones, whose runs it collapses. Written by the
    // debug handlers, which run in the emitting thread.
    std::atomic<bool> previous_was_repeating{false};

signals:
    void sig_NoDevConn();
    // Carries the read it reports, so that a receiver in another thread sees
    // exactly that read however far the worker has moved on meanwhile.
    void sig_DevConn(DFU::DeviceInfo info);
    // A listing of the units is about to run (in A2, and at each pass of A7).
    void sig_scanning();
    void sig_readingInfo();
    void sig_DeviceError(QString message);
    void sig_FwDownloading();
    void sig_FwDownloaded();
    void sig_FwUploading();
    void sig_FwUploadedDiffers();
    void sig_FwUploadedMatches();
    void sig_A0_entered();
    void sig_A1_entered();
    void sig_A2_entered();
    // Never emitted: the worker has no A3 (a new unit is read within A2).
    void sig_A3_entered();
    void sig_A4_entered();
    void sig_A5_entered();
    void sig_A6_entered();
    void sig_A7_entered();
    // How far the running write or read-back has got, as dfu-util shows it
    // (0 to 100, rising); 100 only once the run has ended well. Silent for
    // a dfu-util that shows no progress.
    void sig_FwProgress(int percent);
    // A pending command was dropped because the unit it was given for is no
    // longer the one the worker holds.
    void sig_CommandDropped();
    // What the worker found in the way, and Problem::none once nothing is. The listing's and the read's problems are
    // reported once each, until the picture changes.
    void sig_Problem(Problem problem);
    // The dfu-util of the write, or of the read-back, has started.
    void sig_FwRunStarted();

protected:
    void run() override;

public:
    // The listing shows that one unit and no other: A7's reason to stay away.
    static bool lists_only(const DFU::ScanResult& scan, const QString& serial);
    // The listing as a worker bound to serial sees it: the units with that serial alone (one: code 0), and the
    // listing's word on the run itself, never on another unit (which it cannot open, say).
    static DFU::ScanResult units_with_serial(const DFU::ScanResult& scan, const QString& serial);

private:
    // The worker's states by number; ended leaves the loop. There is no A3: a new unit is read within A2.
    enum class State { A0, A1, A2, A4, A5, A6, A7, ended };
    // Carries out the state: emits its sig_Ax_entered(), does its work and returns the state that follows.
    State enter(State state);
    // A0: holds no unit.
    State forget_unit();
    // A1: ends the loop on a stop request, tells that no unit is connected, then pauses before the next listing.
    State pause_before_listing();
    // A2: lists the units; reads one that is new, tells of what is in the way.
    State list_units();
    // A4: holds the unit until the next listing or a command.
    State wait_for_command();
    // A5: makes sure the unit is still the one accepted, then writes it.
    State write_firmware();
    // A6: reads the firmware back and compares it with the image written.
    State verify_firmware();
    // A7: stays away from a unit that failed, until it is no longer the one unit listed.
    State stay_away_from_unit();
    // A listing of the units, as this worker sees it (bound_serial).
    DFU::ScanResult scan_units() const;

    // The read of a unit (sm_a_read.cpp).
    State read_new_unit(const DFU::DeviceItem& item);
    // Judges a read of a new unit that failed: read it again, wait until it is free, or stay away from it.
    State after_failed_read(const DFU::Result& r);
    // Reads the OTP block of the held unit again: nullptr when it is still
    // the one accepted, otherwise why not. Only a write relies on it.
    const char* unit_no_longer_accepted();

    // The flow's commands (sm_a_commands.cpp).
    // Reads a pending command and clears it in the same locking, so that a
    // command set in between can never be lost. A command for another unit
    // than the one held is dropped and comes back as none; the held unit is
    // then reported again.
    Command take_command();
    // Records which read the worker holds; a command pending for any other
    // is dropped. nullptr: none.
    void hold_unit(const DFU::DeviceInfo* unit);
    // Logs and reports a command that will never be carried out: the unit it was for by its serial where known, or
    // else the read.
    void report_dropped(Command c, int read_id, const QString& serial, const char* why);
    // The unit the worker holds, as the commands name it.
    DFU::DeviceItem held_item() const;

    // What the worker tells of the units (sm_a_reports.cpp).
    enum class Picture {
        unit,
        none,
        several,
        access_denied,
        open_fails,
        no_driver,
        busy,
        helper_fails,
        path_not_carried,
        read_protected,
        no_serial,
        restarting,
        not_answering
    };
    // What the worker last told of the units attached.
    Picture reported = Picture::none;
    // The serial of the unit whose write went through, until it is read again (or no unit is left): it is still to
    // be checked.
    QString written_serial;
    // Since the end of the last good write: a restarting unit is away for a while, which is no news until
    // restart_allowance_ms have passed.
    QElapsedTimer restart_clock;
    // Since the listing first showed a unit refused access or without a driver; not valid while it shows none.
    QElapsedTimer refused_since;
    UnansweredRuns unanswered;
    // Emits the signal of a picture unless it is the one reported last.
    void report(Picture picture);
    static Picture picture_of(const DFU::ScanResult& scan);
    static Picture picture_of(DFU::RunFailure failure);
    // Nothing is wrong with the unit itself: another program holds it, or dfu-util cannot run or be handed its path
    // for now. It is read again once that has passed.
    static bool in_the_way_for_now(Picture picture);
    // Whether a unit that the listing shows but cannot open may still be settling: refused access, or without a
    // driver, less than its settle time after the bus changed or after the listing first showed it so.
    bool refusal_settling(Picture picture);
    // Counts a run ended at its limit, and tells at the last of a few in a
    // row; true for such a run.
    bool count_unanswered(DFU::RunFailure failure);

    // Stop requests and sleeps (sm_a_stop.cpp).
    void request_stop();
    // Commits to a write unless a stop has been requested; false when stopping.
    bool begin_write();
    void end_write();
    // The cancel check of a write: only an insisting stop, or a stop request older than write_stop_grace_ms.
    bool write_must_end();
    // Sleeps ms unless a stop is requested before or during the sleep, the
    // bus changes or, with until_command, a command is pending; true when
    // stopping.
    bool sleep_unless_stopping(int ms, bool until_command = false);
    // Called by the watch of the bus, from its thread.
    void note_bus_change();
    // The bus changed less than settle_ms ago.
    bool bus_settling(int settle_ms);
};
