/*
 * Extends Qt's signal matching with a condition: a matching signal first refreshes the snapshot,
 * then the guard decides.
 */
#include "control/guarded_transition.h"

#include <QStateMachine>

#include <utility>

GuardedTransition::GuardedTransition(const QObject* sender, const char* signal, Guard guard_,
                                     DFU::DeviceInfo* snapshot_)
    : QSignalTransition(sender, signal)
    , guard(std::move(guard_))
    , snapshot(snapshot_)
{ }

GuardedTransition::~GuardedTransition() = default;

bool GuardedTransition::eventTest(QEvent* event)
{
    // Only a signal event of this transition passes, which makes the cast below valid.
    if (!QSignalTransition::eventTest(event))
        return false;
    // The snapshot is overwritten even when the guard then refuses.
    if (snapshot) {
        const QList<QVariant> args = static_cast<QStateMachine::SignalEvent*>(event)->arguments();
        *snapshot = (!args.isEmpty() && args.front().canConvert<DFU::DeviceInfo>())
                        ? args.front().value<DFU::DeviceInfo>()
                        : DFU::DeviceInfo();
    }
    return !guard || guard();
}
