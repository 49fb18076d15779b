#include "status/status_rules.h"

#include "device/revision.h"

#include <utility>

StatusRules::StatusRules(QString carried_product_, QString carried_revision_, Problem at_start)
    : carried_product(std::move(carried_product_))
    , carried_revision(std::move(carried_revision_))
    , problem(at_start)
{ }

void StatusRules::enter(Step step)
{
    // Once stopped nothing moves any more; a write that finishes after the stop says so to its end.
    if (current == Step::stopped || (current == Step::finishing_write && step != Step::stopped))
        return;
    // A slow write is news while it lasts.
    if (problem == Problem::write_slow && step != Step::writing)
        let_go();
    // A read-back that did not give the whole flash is the outcome of its verification, and of nothing after it.
    if (step != Step::differs)
        not_compared = false;
    switch (step) {
    case Step::write_asked:
        // The user acted on what the window said.
        let_go();
        break;
    case Step::no_unit:
        // A restarting unit is away for a while: that is what the window says until it is back.
        if (current == Step::restarting)
            return;
        // The unit read again after its write's problem has gone.
        if (is_write_problem(problem) && read_since_problem)
            let_go();
        break;
    case Step::matches:
        // The unit holds the firmware: whatever went before, that is the outcome.
        let_go();
        break;
    case Step::other_product:
    case Step::blank:
        // The unit attached has nothing to do with a write; its own text says what to do.
        if (is_write_problem(problem))
            let_go();
        break;
    case Step::upgradable:
    case Step::writing:
    case Step::restarting:
    case Step::verifying:
    case Step::differs:
    case Step::finishing_write:
    case Step::stopped:
        break;
    }
    current = step;
}

void StatusRules::accept(const Unit& accepted)
{
    // The flow's state follows at once, and says where the unit stands; until then the text stays.
    unit = accepted;
    if (problem == Problem::none)
        return;
    if (!is_write_problem(problem)) {
        // What was in the way of reading a unit is not, now that one was read.
        let_go();
        return;
    }
    // A failed write is told to the unit it was for; the unit read after one that was gone before its write began is
    // the one the user now means to write.
    if (problem == Problem::write_failed && accepted.serial != problem_serial) {
        let_go();
        return;
    }
    read_since_problem = true;
}

void StatusRules::report(Problem reported)
{
    // The worker speaks again once the restarted unit is read, or when it has stayed away too long.
    if (current == Step::restarting)
        current = Step::no_unit;
    if (reported == Problem::none) {
        let_go();
        return;
    }
    // Told before the flow enters the verification's outcome, and says what that outcome is: not a difference.
    if (reported == Problem::not_read_back) {
        not_compared = true;
        return;
    }
    // A unit of another product, or without identity, was never the one to write: its own text says what to do.
    if (is_write_problem(reported) && (current == Step::other_product || current == Step::blank))
        return;
    problem = reported;
    problem_serial = unit.serial;
    read_since_problem = false;
}

void StatusRules::let_go()
{
    problem = Problem::none;
    problem_serial.clear();
    read_since_problem = false;
}

StatusRules::Text StatusRules::text() const
{
    if (current == Step::stopped)
        return {QStringLiteral("status_stopped"), {}};
    if (current == Step::finishing_write)
        return {QStringLiteral("status_finishingWrite"), {}};
    if (problem != Problem::none)
        return {problem_text_id(problem), {}};
    switch (current) {
    case Step::no_unit:
        return {QStringLiteral("status_noDev"), {}};
    case Step::restarting:
        return {QStringLiteral("status_restarting"), {}};
    case Step::writing:
        return {QStringLiteral("status_writing"), {}};
    case Step::upgradable:
    case Step::write_asked:
    case Step::matches:
        return revision_text();
    case Step::verifying:
        if (!unit.known_product)
            return {QStringLiteral("status_unidentifiedUnit"), {}};
        return {QStringLiteral("status_devConn"), {unit.product}};
    case Step::differs:
        if (not_compared)
            return {QStringLiteral("status_notReadBack"), {}};
        return {QStringLiteral("status_verifyDiffers"), {}};
    case Step::other_product:
        if (!unit.known_product)
            return {QStringLiteral("status_unknownProduct"), {carried_product}};
        return {QStringLiteral("status_otherProduct"), {unit.product, carried_product}};
    case Step::blank:
        return {QStringLiteral("status_blankOTP"), {}};
    case Step::finishing_write:
    case Step::stopped:
        break;
    }
    return {};
}

StatusRules::Text StatusRules::revision_text() const
{
    // A unit without product identity (written through the service key) has no model name to show.
    if (!unit.known_product)
        return {QStringLiteral("status_unidentifiedUnit"), {}};
    if (unit.revision.isEmpty())
        return {QStringLiteral("status_devRevUnknown"), {unit.product}};
    switch (Device::compare_revisions(unit.revision, carried_revision)) {
    case Device::RevisionOrder::same:
    case Device::RevisionOrder::older:
        break;
    case Device::RevisionOrder::newer:
        return {QStringLiteral("status_newerRevision"), {unit.revision, carried_revision}};
    case Device::RevisionOrder::differs:
        return {QStringLiteral("status_otherRevision"), {unit.revision, carried_revision}};
    }
    return {QStringLiteral("status_devRev"), {unit.product, unit.revision}};
}

QString StatusRules::problem_text_id(Problem problem)
{
    switch (problem) {
    case Problem::none:
        break;
    case Problem::write_failed:
        return QStringLiteral("status_writeFailed");
    case Problem::not_written:
        return QStringLiteral("status_notWritten");
    case Problem::access_denied:
        return QStringLiteral("status_accessDenied");
    case Problem::open_fails:
        return QStringLiteral("status_openFails");
    case Problem::no_driver:
        return QStringLiteral("status_noDriver");
    case Problem::several_units:
        return QStringLiteral("status_severalUnits");
    case Problem::helper_fails:
        return QStringLiteral("status_helperFails");
    case Problem::unsafe_directory:
        return QStringLiteral("status_unsafeTmp");
    case Problem::files_not_prepared:
        return QStringLiteral("status_filesFailed");
    case Problem::cannot_run_programs:
        return QStringLiteral("status_noexecTmp");
    case Problem::path_not_carried:
        return QStringLiteral("status_pathNotCarried");
    case Problem::busy:
        return QStringLiteral("status_busy");
    case Problem::read_protected:
        return QStringLiteral("status_readProtected");
    case Problem::no_serial:
        return QStringLiteral("status_noSerial");
    case Problem::not_answering:
        return QStringLiteral("status_notAnswering");
    case Problem::write_slow:
        return QStringLiteral("status_writeSlow");
    case Problem::not_read_back:
        return QStringLiteral("status_notReadBack");
    case Problem::several_after_write:
        return QStringLiteral("status_severalAfterWrite");
    }
    return QString();
}

QStringList StatusRules::text_ids()
{
    QStringList ids{
        QStringLiteral("status_noDev"),
        QStringLiteral("status_devConn"),
        QStringLiteral("status_devRev"),
        QStringLiteral("status_devRevUnknown"),
        QStringLiteral("status_finishingWrite"),
        QStringLiteral("status_stopped"),
        QStringLiteral("status_otherProduct"),
        QStringLiteral("status_blankOTP"),
        QStringLiteral("status_verifyDiffers"),
        QStringLiteral("status_restarting"),
        QStringLiteral("status_writing"),
        QStringLiteral("status_newerRevision"),
        QStringLiteral("status_otherRevision"),
        QStringLiteral("status_unknownProduct"),
        QStringLiteral("status_unidentifiedUnit"),
    };
    // Each problem's own, in the order of the enumeration
    for (int p = int(Problem::none) + 1; p <= int(Problem::several_after_write); ++p) {
        const QString id = problem_text_id(Problem(p));
        if (!ids.contains(id))
            ids << id;
    }
    return ids;
}

bool StatusRules::is_write_problem(Problem problem)
{
    return problem == Problem::write_failed || problem == Problem::not_written;
}

QDebug operator<<(QDebug dbg, StatusRules::Step step)
{
    static const char* const names[] = {"no_unit",       "upgradable", "write_asked",     "writing",
                                        "restarting",    "verifying",  "matches",         "differs",
                                        "other_product", "blank",      "finishing_write", "stopped"};
    QDebugStateSaver saver(dbg);
    dbg.nospace() << names[static_cast<int>(step)];
    return dbg;
}
