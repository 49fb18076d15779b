#ifndef CONTROL_SM_A_H
#define CONTROL_SM_A_H

#include "dfu/device_operations.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

// The device worker: polls for exactly one DfuSe unit, reads a newly seen
// unit, and carries out the flow's commands one at a time. Every device
// operation runs on this thread; everything is reported by signals.
class SM_A : public QThread {
    Q_OBJECT

public:
    enum Command {
        none = 0,
        download = 1,
        upload_and_verify = 2,
    };
    Q_ENUM(Command)

    SM_A(QString desired_FW_dfu_path, QString desired_FW_bin_path, QString uploaded_FW_bin_path,
         QObject *parent = nullptr);
    ~SM_A() override;

    void set_command(Command c);
    Command get_command();
    void do_stop();
    bool is_stopping();

    void enable_debug_output();

    // Written and read by the worker thread only while it runs. The flow
    // gets its own copy with sig_DevConn(), never reads this one.
    DFU::DeviceInfo device_info;
    QString desired_FW_dfu_path;
    QString desired_FW_bin_path;
    QString uploaded_FW_bin_path;
    QString current_serial;

private:
    Command command = none;

public:
    // Set before the thread starts, read only by it afterwards.
    int rescan_pause_ms = 200;
    int poll_interval_ms = 200;

private:
    bool stopping = false;
    QMutex mutex;
    // Wakes a sleeping worker when a stop is requested.
    QWaitCondition stop_requested;

public:
    // Shared by every worker of the process: only the very first scan of a
    // run comes without the rescan pause.
    static std::atomic<bool> first_rescan_done;
    // Shared by all debug handlers: collapses runs of polling signals.
    static std::atomic<bool> previous_was_repeating;

signals:
    void sig_NoDevConn();
    // Carries the read it reports, so that a receiver in another thread sees
    // exactly that read however far the worker has moved on meanwhile.
    void sig_DevConn(DFU::DeviceInfo info);
    void sig_scanning();
    void sig_readingInfo();
    void sig_DeviceError(QString message);
    void sig_FwDownloading();
    void sig_FwDownloaded();
    void sig_FwUploading();
    void sig_FwUploadedDiffers();
    void sig_FwUploadedMatches();
    void sig_A0_entered();
    void sig_A1_entered();
    void sig_A2_entered();
    void sig_A3_entered();
    void sig_A4_entered();
    void sig_A5_entered();
    void sig_A6_entered();
    void sig_A7_entered();

protected:
    void run() override;

private:
    enum class State { A0, A1, A2, A4, A5, A6, A7 };

    // Sleeps ms unless a stop is requested before or during the sleep;
    // true when stopping.
    bool sleep_unless_stopping(int ms);
    // Reads a pending command and clears it in the same locking, so that a
    // command set in between can never be lost.
    Command take_command();
};

#endif // CONTROL_SM_A_H
