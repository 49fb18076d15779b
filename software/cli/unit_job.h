#pragma once

#include "cli/verdict.h"
#include "control/problem.h"
#include "device/fw_info.h"
#include "operations/device_operations.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>

class SM_A;
class QTimer;

// One unit's upgrade or verification: a worker of its own, bound to the unit's serial, reads it, and the job gives
// it the commands the flow's rules allow, one after the other, until the unit has ended well or not. The write reads
// the unit's identity again just before it starts (the worker's own rule), and the read-back compares the whole
// image. Lives in the main thread; tells everything by record().
class UnitJob : public QObject
{
    Q_OBJECT

public:
    enum class Mode { upgrade, verify };
    // How the unit ended.
    enum class Outcome {
        pending,
        upgraded,     // written and verified
        verified,     // read back: it holds the firmware carried
        current,      // already current (and, when named, verified)
        skipped,      // not matched by --all: another product, or already current
        failed,       // a write, a read-back or a read failed, or the verification found a difference
        refused,      // another product, no identity, read-protected, a duplicate serial: never written
        stopped,      // the program was stopped before the unit was done
        not_attached, // named, but not attached (told without a job)
    };

    struct Setup
    {
        DFU::DeviceItem unit;
        // The unit's upload files in the working directory are its own (1, 2, ...).
        int files_unit = 1;
        Mode mode = Mode::upgrade;
        // Named with --serial; otherwise matched by --all.
        bool named = true;
        Device::FW_Info carried;
        // The image the write sends and the read-back is held against.
        DFU::FW_Image image;
    };

    UnitJob(const Setup& setup, QObject* parent = nullptr);
    ~UnitJob() override;

    void start();
    // No new write starts; a write under way finishes. The job ends once its worker has.
    void stop();
    bool is_writing() const;
    bool has_ended() const { return ended_; }
    Outcome outcome() const { return outcome_; }
    const DFU::DeviceItem& unit() const { return setup.unit; }

    static QString outcome_key(Outcome outcome);
    // The outcome counts as the unit ending well.
    static bool ended_well(Outcome outcome);

signals:
    void record(const QJsonObject& record);
    // The worker has ended: outcome() is final.
    void ended();

private:
    void on_read(const DFU::DeviceInfo& info);
    void on_problem(Problem problem);
    void on_downloaded();
    void on_matches();
    void on_differs();
    void on_worker_finished();

    void command(int command, const QString& step);
    void step(const QString& name, int percent = -1);
    // The unit's end: its result record, and the worker is asked to end.
    void finish(Outcome outcome, const QString& text);
    QJsonObject unit_fields(const QString& event) const;

    enum class Phase { reading, writing, restarting, verifying, done };
    Setup setup;
    SM_A* worker;
    Phase phase = Phase::reading;
    // The verification after the write; otherwise of the unit as found.
    bool written = false;
    bool write_failed = false;
    bool not_read_back = false;
    QString current_step;
    DFU::DeviceInfo last_read;
    Outcome outcome_ = Outcome::pending;
    bool stopping = false;
    bool ended_ = false;
    // A written unit that is not back within its allowance is told as such.
    QTimer* restart_deadline;
    // Listings in a row that did not show the unit before it was read: a few are a unit pulled, not one that the bus
    // missed once.
    static constexpr int listings_to_give_up = 3;
    static constexpr int restart_poll_side_by_side_ms = 200;
    int listings_without_unit = 0;
    bool started_once = false;
};
