#include "control/sm_b.h"

#include "control/guarded_transition.h"
#include "control/sm_a.h"
#include "control/worker_relay.h"
#include "device/revision.h"
#include "support/service_build.h"

#include <QDebug>

#include <cstdio>
#include <utility>

SM_B::SM_B(SM_A* worker_, Device::Type desired_ID_, QString desired_revision_)
    : QStateMachine(nullptr)
    , worker(worker_)
    , relay(new WorkerRelay(worker_, this))
    , desired_ID(desired_ID_)
    , desired_revision(std::move(desired_revision_))
{
    auto make_state = [this](const char* name) {
        // A state made with the machine as parent is added to it.
        auto* s = new QState(this);
        s->setObjectName(QString::fromLatin1(name));
        return s;
    };
    B1 = make_state("B1: No (DFU-SE) dev. conn.");
    B2 = make_state("B2: Conn. to (DFU-SE) dev. with diff. FW rev.");
    B3 = make_state("B3: Upgrading FW");
    B4 = make_state("B4: Uploading and verifying FW");
    B6 = make_state("B6: FW in dev. matches");
    B7 = make_state("B7: FW in dev. differs");
    B8 = make_state("B8: Invalid (DFU-SE) dev. conn.");
    B9 = make_state("B9: Conn. to (DFU-SE) dev. with Empty OTP.");

    setInitialState(B1);

    // The machine takes the first transition whose test passes, so the order
    // of the four ways out of B1 decides between them.
    auto guarded = [this](GuardedTransition::Guard guard, QState* target) {
        auto* t = new GuardedTransition(relay, SIGNAL(sig_DevConn(DFU::DeviceInfo)), std::move(guard), &devconn_info);
        t->setTargetState(target);
        B1->addTransition(t);
    };
    guarded([this] { return guard_blank_OTP(); }, B9);
    guarded([this] { return guard_other_product(); }, B8);
    guarded([this] { return guard_differing_revision(); }, B2);
    guarded([this] { return guard_same_revision(); }, B4);
    B2->addTransition(this, &SM_B::sig_DoDownload, B3);
    B2->addTransition(relay, &WorkerRelay::sig_NoDevConn, B1);
    B3->addTransition(relay, &WorkerRelay::sig_NoDevConn, B1);
    B4->addTransition(relay, &WorkerRelay::sig_FwUploadedMatches, B6);
    B4->addTransition(relay, &WorkerRelay::sig_FwUploadedDiffers, B7);
    // A verification dropped because its unit went: the next unit is judged
    // by the guards, never given the verification's result.
    B4->addTransition(relay, &WorkerRelay::sig_CommandDropped, B1);
    B6->addTransition(relay, &WorkerRelay::sig_NoDevConn, B1);
    B7->addTransition(this, &SM_B::sig_DoDownload, B3);
    B7->addTransition(relay, &WorkerRelay::sig_NoDevConn, B1);
    B8->addTransition(relay, &WorkerRelay::sig_NoDevConn, B1);
    B9->addTransition(this, &SM_B::sig_DoDownload, B3);
    B9->addTransition(relay, &WorkerRelay::sig_NoDevConn, B1);

    add_connections();
}

SM_B::~SM_B() = default;

void SM_B::do_download()
{
    // Only B2, B7 and B9 have a transition on this signal, so a request made in another state
    // changes nothing.
    emit sig_DoDownload();
}

bool SM_B::device_has_valid_type() const
{
    std::printf("device_has_valid_type(%i): valid %i, device_type: %i\n", int(desired_ID), devconn_info.valid ? 1 : 0,
                int(devconn_info.device_type));
    // Keeps these lines in order with everything else the process writes.
    std::fflush(stdout);
    return devconn_info.valid && devconn_info.device_type == desired_ID;
}

SM_B::Judgement SM_B::judge(const DFU::DeviceInfo& info, Device::Type desired, const QString& revision)
{
    if (info.OTP.blank)
        return Judgement::blank_OTP;
    if (!info.valid)
        return Judgement::not_valid;
    if (info.device_type != desired)
        return Judgement::other_product;
    return Device::revision_differs(info.FW_revision, revision) ? Judgement::differing_revision
                                                                : Judgement::same_revision;
}

bool SM_B::guard_blank_OTP() const
{
    return judge(devconn_info, desired_ID, desired_revision) == Judgement::blank_OTP;
}

// The guards after the first write their lines as they are tried; the judgement decides.
bool SM_B::guard_other_product() const
{
    if (!devconn_info.valid)
        return false;
    device_has_valid_type();
    return judge(devconn_info, desired_ID, desired_revision) == Judgement::other_product;
}

bool SM_B::guard_differing_revision() const
{
    device_has_valid_type();
    return judge(devconn_info, desired_ID, desired_revision) == Judgement::differing_revision;
}

bool SM_B::guard_same_revision() const
{
    device_has_valid_type();
    return judge(devconn_info, desired_ID, desired_revision) == Judgement::same_revision;
}

void SM_B::add_connections()
{
    connect(B1, &QState::entered, B1, [this] {
        emit sig_UpgradeImpossible();
        device_info = DFU::DeviceInfo();
    });
    connect(B1, &QState::exited, B1, [this] {
        device_info = devconn_info;
        qInfo().noquote() << "Device connected with:\n" << device_info;
        emit sig_DeviceConnected();
    });
    connect(B2, &QState::entered, B2, [this] {
        emit sig_UpgradePossible();
        emit sig_DifferingRevision();
    });
    // A command names the read accepted when B1 was left; the worker drops it
    // if that unit is gone or another is in its place.
    connect(B3, &QState::entered, B3, [this] { worker->set_command(SM_A::download, device_info.read_id); });
    connect(B4, &QState::entered, B4, [this] {
        emit sig_UploadingVerifying();
        worker->set_command(SM_A::upload_and_verify, device_info.read_id);
    });
    connect(B6, &QState::entered, B6, [this] { emit sig_FwMatches(); });
    connect(B7, &QState::entered, B7, [this] {
        emit sig_UpgradePossible();
        emit sig_FwDiffers();
    });
    connect(B8, &QState::entered, B8, [this] { emit sig_InvalidProduct(); });
    connect(B9, &QState::entered, B9, [this] {
        if (have_service_build())
            emit sig_UpgradePossible();
        else
            emit sig_UpgradeImpossible();
        emit sig_DifferingRevision();
    });
}

void SM_B::enable_debug_output()
{
    qInfo() << "SM_B: Add connections to show emitted signals";

    auto show = [this](void (SM_B::*sig)(), const char* name) {
        const QString text = QStringLiteral("SM_B: /sig_%1").arg(QLatin1String(name));
        connect(
            this, sig, this, [text] { qDebug() << text; }, Qt::DirectConnection);
    };
    show(&SM_B::sig_UpgradeImpossible, "UpgradeImpossible");
    show(&SM_B::sig_UpgradePossible, "UpgradePossible");
    show(&SM_B::sig_DifferingRevision, "DifferingRevision");
    show(&SM_B::sig_DoDownload, "DoDownload");
    show(&SM_B::sig_UploadingVerifying, "UploadingVerifying");
    show(&SM_B::sig_FwMatches, "FwMatches");
    show(&SM_B::sig_FwDiffers, "FwDiffers");
    show(&SM_B::sig_DeviceConnected, "DeviceConnected");
    show(&SM_B::sig_InvalidProduct, "InvalidProduct");

    // B9 has no "entered" line: the read before it has already logged "OTP is blank.", and its
    // sig_DifferingRevision line follows.
    for (QState* s : {B1, B2, B3, B4, B6, B7, B8}) {
        connect(
            s, &QState::entered, s, [s] { qDebug() << QStringLiteral("SM_B: entered %1").arg(s->objectName()); },
            Qt::DirectConnection);
    }
}
