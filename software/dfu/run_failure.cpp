#include "dfu/run_failure.h"

#include "support/support_misc.h"

#include <QRegularExpression>

namespace DFU {

namespace {

bool on_windows()
{
    return support_misc::compiled_for_platform(support_misc::Platform::windows);
}

// What keeps a unit from opening, by the reason dfu-util names. On Windows no permission is needed: a unit refused
// there is held by another program, since WinUSB lets one program at a time open it (LIBUSB_ERROR_ACCESS), or has no
// driver bound that libusb can use (LIBUSB_ERROR_NOT_SUPPORTED, and what dfu-util 0.9, which names no reason, meets
// most). Elsewhere a refusal is the user's access, and a unit libusb cannot open at all fails to open.
RunFailure open_failure_of(const QString& reason)
{
    if (reason.isEmpty())
        return on_windows() ? RunFailure::no_driver : RunFailure::access_denied;
    if (reason == QLatin1String("LIBUSB_ERROR_ACCESS"))
        return on_windows() ? RunFailure::busy : RunFailure::access_denied;
    if (reason == QLatin1String("LIBUSB_ERROR_NOT_SUPPORTED"))
        return on_windows() ? RunFailure::no_driver : RunFailure::open_fails;
    if (reason == QLatin1String("LIBUSB_ERROR_BUSY"))
        return RunFailure::busy;
    // a unit that left the bus while it was listed is simply not there
    if (reason == QLatin1String("LIBUSB_ERROR_NO_DEVICE"))
        return RunFailure::none;
    return RunFailure::open_fails;
}

// Of several units, the one the user can best do something about counts: access or a driver to bind, then another
// program, then the rest.
RunFailure open_failure(const QString& standard_error)
{
    RunFailure failure = RunFailure::none;
    for (const UnopenedUnit& unit : units_not_opened(standard_error)) {
        if (unit.failure == RunFailure::access_denied || unit.failure == RunFailure::no_driver)
            return unit.failure;
        if (unit.failure == RunFailure::busy)
            failure = RunFailure::busy;
        else if (failure == RunFailure::none)
            failure = unit.failure;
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

// dfu-util 0.11: "Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_ACCESS)"; 0.9 names neither the
// device number nor the reason. dfu-util.exe ends its lines with a carriage return.
std::vector<UnopenedUnit> units_not_opened(const QString& standard_error)
{
    static const QRegularExpression cannot_open(
        QStringLiteral("Cannot open DFU device [0-9a-fA-F]{4}:[0-9a-fA-F]{4}"
                       "(?: found on devnum (\\d+) \\(([^)\\n]*)\\)|[ \\t\\r]*$)"),
        QRegularExpression::MultilineOption);
    std::vector<UnopenedUnit> units;
    auto it = cannot_open.globalMatch(standard_error);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const RunFailure failure = open_failure_of(match.captured(2));
        if (failure != RunFailure::none)
            units.push_back({match.captured(1).isEmpty() ? -1 : match.captured(1).toInt(), failure});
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
