#include "dfu/run_failure.h"

#include "dfu/cannot_open.h"

#include <QRegularExpression>

namespace DFU {

namespace {

// What a unit that does not open means for the run. A unit that left the bus while it was listed is simply not there.
RunFailure failure_of(dfu_util::OpenRefusal refusal)
{
    switch (refusal) {
    case dfu_util::OpenRefusal::gone:
        return RunFailure::none;
    case dfu_util::OpenRefusal::access:
        return RunFailure::access_denied;
    case dfu_util::OpenRefusal::held_elsewhere:
    case dfu_util::OpenRefusal::busy:
        return RunFailure::busy;
    case dfu_util::OpenRefusal::no_driver:
        return RunFailure::no_driver;
    case dfu_util::OpenRefusal::not_supported:
    case dfu_util::OpenRefusal::other:
        break;
    }
    return RunFailure::open_fails;
}

// Of several units that do not open, the one the user can best do something about counts: access or a driver to
// bind, then another program, then the rest.
RunFailure open_failure(const QString& standard_error)
{
    RunFailure failure = RunFailure::none;
    for (const dfu_util::UnopenedUnit& unopened : dfu_util::unopened_units(standard_error)) {
        const RunFailure unit = failure_of(dfu_util::refusal_of(unopened));
        if (unit == RunFailure::access_denied || unit == RunFailure::no_driver)
            return unit;
        if (unit == RunFailure::busy)
            failure = RunFailure::busy;
        else if (failure == RunFailure::none)
            failure = unit;
    }
    return failure;
}

// Under read protection the part refuses to point at its memories (dfu-util: "SET_ADDRESS not correctly executed") and
// stalls an upload of them, and then reports dfuERROR, errVENDOR; for the fixed ranges this tool reads neither happens
// otherwise. 0.9 says libusb_control_msg, 0.11 libusb_control_transfer; -9 is LIBUSB_ERROR_PIPE.
bool memory_refused(const QString& standard_error)
{
    static const QRegularExpression refused(
        QStringLiteral("dfuse_upload: libusb_control_\\w+ returned -9\\b|\\bSET_ADDRESS not correctly executed"));
    return refused.match(standard_error).hasMatch();
}

} // namespace

std::vector<UnitNotOpened> units_not_opened(const QString& standard_error)
{
    std::vector<UnitNotOpened> units;
    for (const dfu_util::UnopenedUnit& unopened : dfu_util::unopened_units(standard_error)) {
        const RunFailure failure = failure_of(dfu_util::refusal_of(unopened));
        if (failure != RunFailure::none)
            units.push_back({unopened.devnum.isEmpty() ? -1 : unopened.devnum.toInt(), failure});
    }
    return units;
}

RunFailure classify_run(const Result& result)
{
    if (result.not_carried)
        return RunFailure::not_carried;
    if (result.not_started)
        return RunFailure::cannot_run;
    // What a run cut short printed says nothing of the unit.
    if (result.timed_out)
        return RunFailure::no_answer;
    // Only a claim tells that another program holds the unit: a listing opens without claiming.
    if (result.code != 0 && result.error_text.contains(QLatin1String("Cannot claim interface")))
        return RunFailure::busy;
    const RunFailure open = open_failure(result.error_text);
    if (open != RunFailure::none)
        return open;
    if (result.code == 0)
        return RunFailure::none;
    if (memory_refused(result.error_text))
        return RunFailure::read_protected;
    return RunFailure::unknown;
}

QDebug operator<<(QDebug dbg, RunFailure failure)
{
    QDebugStateSaver saver(dbg);
    const char* name = "unknown";
    switch (failure) {
    case RunFailure::none:
        name = "none";
        break;
    case RunFailure::unknown:
        name = "unknown";
        break;
    case RunFailure::cannot_run:
        name = "cannot_run";
        break;
    case RunFailure::not_carried:
        name = "not_carried";
        break;
    case RunFailure::access_denied:
        name = "access_denied";
        break;
    case RunFailure::open_fails:
        name = "open_fails";
        break;
    case RunFailure::no_driver:
        name = "no_driver";
        break;
    case RunFailure::busy:
        name = "busy";
        break;
    case RunFailure::read_protected:
        name = "read_protected";
        break;
    case RunFailure::no_answer:
        name = "no_answer";
        break;
    }
    dbg.nospace() << name;
    return dbg;
}

} // namespace DFU
