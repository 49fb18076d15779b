#pragma once
#include "operations/device_operations.h"

#include <QObject>

class SM_A;

// Hands the worker's signals on to the flow from the flow's own thread.
//
// A state machine listens to the sender of a signal transition only while
// the transition's source state is active. A queued signal that the worker
// emits before the flow has caught up with the state that awaits it (the
// unit is exchanged while the flow still handles the previous one, say)
// would never reach the flow. The relay is connected for its whole life, so
// every emission is queued, and it re-emits each in the main thread once the
// flow has handled everything emitted before it.
class WorkerRelay : public QObject
{
    Q_OBJECT

public:
    WorkerRelay(SM_A* worker, QObject* parent);

signals:
    void sig_NoDevConn();
    void sig_DevConn(DFU::DeviceInfo info);
    void sig_FwUploadedDiffers();
    void sig_FwUploadedMatches();
    void sig_CommandDropped();
};
