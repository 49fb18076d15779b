#pragma once
#include "device/product_catalogue.h"
#include "operations/device_operations.h"

#include <QState>
#include <QStateMachine>
#include <QString>

class SM_A;
class WorkerRelay;

// The upgrade flow as the user sees it. Runs in the main thread, moves on
// the worker's signals and hands the worker its commands.
class SM_B : public QStateMachine
{
    Q_OBJECT

public:
    SM_B(SM_A* worker, Device::Type desired_ID, QString desired_revision);
    ~SM_B() override;

    void enable_debug_output();
    void add_connections();

    QState* B1 = nullptr;
    QState* B2 = nullptr;
    QState* B3 = nullptr;
    QState* B4 = nullptr;
    QState* B6 = nullptr;
    QState* B7 = nullptr;
    QState* B8 = nullptr;
    QState* B9 = nullptr;

    // The unit last accepted, copied when B1 is left; the window shows it.
    DFU::DeviceInfo device_info;
    // Not owned.
    SM_A* worker;
    // The identity that came with the sig_DevConn() being handled; the guards
    // and B1's leaving action read this, never the worker's own record.
    DFU::DeviceInfo devconn_info;

    // The worker's signals as the flow hears them (see WorkerRelay).
    WorkerRelay* relay;

    // The embedded firmware the guards judge a unit by.
    const Device::Type desired_ID;
    const QString desired_revision;

    // What the flow makes of a read of a unit, by its rules in the order the flow tries them: an OTP block that
    // holds no identity, a read that is not valid, another product, then the revision against the one carried.
    enum class Judgement { blank_OTP, not_valid, other_product, differing_revision, same_revision };
    static Judgement judge(const DFU::DeviceInfo& info, Device::Type desired, const QString& revision);

signals:
    void sig_UpgradeImpossible();
    void sig_UpgradePossible();
    void sig_DifferingRevision();
    void sig_DoDownload();
    void sig_UploadingVerifying();
    void sig_FwMatches();
    void sig_FwDiffers();
    void sig_DeviceConnected();
    void sig_InvalidProduct();

public slots:
    void do_download();

private:
    bool device_has_valid_type() const;
    bool guard_blank_OTP() const;
    bool guard_other_product() const;
    bool guard_differing_revision() const;
    bool guard_same_revision() const;
};
