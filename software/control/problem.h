#pragma once

#include <QDebug>
#include <QMetaType>

// What the worker found in the way, as it tells the window (SM_A::sig_Problem). Each has its own text in the
// window, because each asks something else of the user. The worker reports a problem once, when it learns of it; it
// holds until the worker reports another (none included), or until the window's rules let it go (StatusRules).
enum class Problem {
    // Nothing is in the way any more: the listing shows no unit where it showed one in the way, or the write's unit
    // that was read again after the write.
    none,
    // The firmware write ended in failure; the unit may hold part of the new firmware and stays in DFU mode.
    write_failed,
    // A write was asked for, but the unit it was for was gone, or was another, before the write began: nothing was
    // written.
    not_written,
    // A unit is attached, but this user may not open it (no udev rule).
    access_denied,
    // A unit is attached, but opening it fails for another cause than access or another program.
    open_fails,
    // A unit is attached, but no driver through which it can be opened is bound to it (Windows: WinUSB).
    no_driver,
    // More than one unit in DFU mode is attached; none is used.
    several_units,
    // The embedded dfu-util cannot run at all, for none of the working directory's reasons below.
    helper_fails,
    // The working directory keeps dfu-util from running: no place for it is safe from other users (or it was changed
    // behind the tool's back), it could not be made or filled, or no place for it allows running programs.
    unsafe_directory,
    files_not_prepared,
    cannot_run_programs,
    // Another program holds the unit; it is read as soon as it is free.
    busy,
    // The unit refuses to give its memory away; it is left as it is.
    read_protected,
    // A bootloader is listed without a serial number: no command could address it, so it is not used.
    no_serial,
    // Runs of dfu-util ended at their limit, a few in a row: the unit, or dfu-util itself, does not answer. A unit
    // that is listed but not read is left alone until it is plugged in again.
    not_answering,
    // The write has shown no progress for a long while; it goes on (and is ended as failed after its limit).
    write_slow,
    // The read-back of the verification ended before the whole flash was read (dfu-util was ended from outside, the
    // unit went, or it left no file): nothing was compared, so nothing is said of the flash.
    not_read_back,
    // A write ended and several units are connected: the written one is not checked until it is the only one.
    several_after_write,
};

// Why the embedded dfu-util cannot run, as far as the working directory tells: helper_fails where it tells nothing.
Problem helper_problem();

// The enumerator's name, as the log shows it.
const char* problem_name(Problem problem);

QDebug operator<<(QDebug dbg, Problem problem);

Q_DECLARE_METATYPE(Problem)
