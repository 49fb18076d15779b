#pragma once
#include "operations/device_operations.h"

#include <QSignalTransition>

#include <functional>

// A signal transition that is taken only when its guard agrees. When the
// awaited signal carries a DFU::DeviceInfo, the transition first copies it
// into `snapshot` (if given), so that the guard and the actions of the same
// step judge the very values that came with the signal.
class GuardedTransition : public QSignalTransition
{
public:
    using Guard = std::function<bool()>;

    GuardedTransition(const QObject* sender, const char* signal, Guard guard, DFU::DeviceInfo* snapshot = nullptr);
    ~GuardedTransition() override;

    Guard guard;
    DFU::DeviceInfo* snapshot;

protected:
    bool eventTest(QEvent* event) override;
};
