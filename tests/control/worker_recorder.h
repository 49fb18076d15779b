#pragma once
// Records every signal of a worker in the order emitted, from the worker's
// own thread (direct connections), with the identities and messages they
// carried.

#include "control/sm_a.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <atomic>

class WorkerRecorder
{
public:
    void attach(SM_A* w)
    {
        auto on = [this, w](void (SM_A::*sig)(), const char* name) {
            QObject::connect(
                w, sig, w, [this, name] { add(QString::fromLatin1(name)); }, Qt::DirectConnection);
        };
        on(&SM_A::sig_NoDevConn, "NoDevConn");
        QObject::connect(
            w, &SM_A::sig_DevConn, w,
            [this](DFU::DeviceInfo info) {
                QMutexLocker lock(&mutex);
                events << QStringLiteral("DevConn");
                infos << info;
            },
            Qt::DirectConnection);
        on(&SM_A::sig_scanning, "scanning");
        on(&SM_A::sig_readingInfo, "readingInfo");
        QObject::connect(
            w, &SM_A::sig_DeviceError, w,
            [this](QString message) {
                QMutexLocker lock(&mutex);
                events << QStringLiteral("DeviceError");
                errors << message;
            },
            Qt::DirectConnection);
        on(&SM_A::sig_FwDownloading, "FwDownloading");
        on(&SM_A::sig_FwDownloaded, "FwDownloaded");
        on(&SM_A::sig_FwUploading, "FwUploading");
        on(&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers");
        on(&SM_A::sig_FwUploadedMatches, "FwUploadedMatches");
        on(&SM_A::sig_A0_entered, "A0");
        on(&SM_A::sig_A1_entered, "A1");
        on(&SM_A::sig_A2_entered, "A2");
        on(&SM_A::sig_A3_entered, "A3");
        on(&SM_A::sig_A4_entered, "A4");
        on(&SM_A::sig_A5_entered, "A5");
        on(&SM_A::sig_A6_entered, "A6");
        on(&SM_A::sig_A7_entered, "A7");
        on(&SM_A::sig_CommandDropped, "CommandDropped");

        // What the worker tells of problems, by the enumerator's name, kept apart so that the record of the loop
        // reads the same with or without them.
        QObject::connect(
            w, &SM_A::sig_Problem, w,
            [this](Problem problem) {
                QMutexLocker lock(&mutex);
                failures << QString::fromLatin1(problem_name(problem));
            },
            Qt::DirectConnection);
        QObject::connect(
            w, &SM_A::sig_FwRunStarted, w, [this] { ++runs_started; }, Qt::DirectConnection);
    }

    // How often the program of a write or read-back has started.
    int started() const { return runs_started.load(); }

    QStringList reports() const
    {
        QMutexLocker lock(&mutex);
        return failures;
    }

    QStringList all() const
    {
        QMutexLocker lock(&mutex);
        return events;
    }
    int count(const QString& name) const { return all().count(name); }
    // Events from position `from` on.
    QStringList since(int from) const { return all().mid(from); }
    int size() const { return all().size(); }
    QList<DFU::DeviceInfo> devices() const
    {
        QMutexLocker lock(&mutex);
        return infos;
    }
    QStringList messages() const
    {
        QMutexLocker lock(&mutex);
        return errors;
    }

private:
    void add(const QString& name)
    {
        QMutexLocker lock(&mutex);
        events << name;
    }

    mutable QMutex mutex;
    QStringList events;
    QList<DFU::DeviceInfo> infos;
    QStringList errors;
    QStringList failures;
    std::atomic<int> runs_started{0};
};
