#pragma once
#include "dfu/command.h"

#include <QDebug>

#include <vector>

namespace DFU {

// Why a run of dfu-util did not give what it was run for, as far as its exit code and what it printed tell: the
// user can do something about each of these, so each gets its own word in the window.
enum class RunFailure {
    none,           // the run went well, and names no unit it could not open
    unknown,        // it failed, and the output does not say why
    cannot_run,     // the program was never started
    not_carried,    // the program was not started: its command line cannot carry an argument (a path) unchanged
    access_denied,  // a unit is attached, but this user may not open it (or dfu-util does not say why it cannot)
    open_fails,     // a unit is attached, but opening it fails for another reason than access or another program
    no_driver,      // a unit is attached, but no driver is bound that it can be opened through (Windows' WinUSB)
    busy,           // another program holds the unit
    read_protected, // the unit refuses to give its memory away
    no_answer,      // the run outlasted its limit and was ended
};

// A unit the listing names but could not open: its device number (-1 where dfu-util does not print it, as 0.9 does
// not) and why.
struct UnitNotOpened
{
    int devnum = -1;
    RunFailure failure = RunFailure::open_fails;
};
// The units dfu-util's standard error says it could not open, in its order; a unit that left the bus while it was
// listed is not one of them.
std::vector<UnitNotOpened> units_not_opened(const QString& standard_error);

// A listing that went well can still name units it could not open: that is a failure of the unit, not of the run.
RunFailure classify_run(const Result& result);

QDebug operator<<(QDebug dbg, RunFailure failure);

} // namespace DFU
