// Measures the worker with start-up's intervals over the virtual unit with
// fast timing: command pick-up, report of a unit that appears, idle load.
// Not part of the test suite; bench/control.sh runs it.

#include "control/sm_a.h"
#include "unit_rig.h"
#include "worker_recorder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sys/resource.h>

namespace {

// Times one running worker and prints a line for each measure: first its processor load with no
// unit, then rounds in which a unit is plugged in, given a command and removed. User and system
// time are summed for this process and for its children, so the dfu-util runs count too, each once
// it has ended and been waited for.
double cpu_seconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Sorts its own copy to get the extremes. Without samples it prints zeros with n=0. The mean is
// cut to whole milliseconds: 3, 4 and 4 give 3. The goal is printed, not checked.
void report(const char* what, QVector<qint64> samples, const char* limit)
{
    std::sort(samples.begin(), samples.end());
    qint64 sum = 0;
    for (qint64 s : samples)
        sum += s;
    std::printf("%-34s n=%d  min %lld ms  mean %lld ms  max %lld ms  (goal: %s)\n", what, int(samples.size()),
                samples.isEmpty() ? 0LL : samples.front(), samples.isEmpty() ? 0LL : sum / samples.size(),
                samples.isEmpty() ? 0LL : samples.back(), limit);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // A variable that is unset, not a number or not positive gives the default.
    const int rounds =
        qEnvironmentVariableIntValue("BENCH_ROUNDS") > 0 ? qEnvironmentVariableIntValue("BENCH_ROUNDS") : 5;
    const int idle_s =
        qEnvironmentVariableIntValue("BENCH_IDLE_S") > 0 ? qEnvironmentVariableIntValue("BENCH_IDLE_S") : 10;
    // The fixed seed gives the same sequence of delays in each run.
    QRandomGenerator random(42);

    UnitRig rig;
    QTemporaryDir dir;
    WorkerRecorder rec;
    SM_A w(DFU::make_FW_Image(UnitRig::firmware_bin()), dir.filePath("uploaded_FW.bin"));
    w.rescan_pause_ms = 500;
    w.poll_interval_ms = 1000;
    rec.attach(&w);

    QElapsedTimer clock;
    clock.start();
    // Atomic because the direct connections below set them on the worker's thread while this one
    // reads them.
    std::atomic<qint64> devconn_at{0}, uploading_at{0};
    QObject::connect(
        &w, &SM_A::sig_DevConn, &w, [&] { devconn_at = clock.elapsed(); }, Qt::DirectConnection);
    QObject::connect(
        &w, &SM_A::sig_FwUploading, &w, [&] { uploading_at = clock.elapsed(); }, Qt::DirectConnection);

    // Idle, no unit.
    w.start();
    // Keeps the cost of starting up out of the load.
    QTest::qWait(1000);
    const double cpu0 = cpu_seconds();
    const qint64 t0 = clock.elapsed();
    QTest::qWait(idle_s * 1000);
    // 0.15 s of processor time over 10 s gives 1.5 %.
    const double load = 100.0 * (cpu_seconds() - cpu0) / ((clock.elapsed() - t0) / 1000.0);
    std::printf("%-34s %.2f %% of one core over %d s  (goal: < 2 %%)\n", "idle load, no unit", load, idle_s);
    std::fflush(stdout);

    // A unit appears at a random moment of the polling.
    QVector<qint64> appear, pickup;
    for (int i = 0; i < rounds; ++i) {
        QTest::qWait(int(random.bounded(1500)));
        const int before = rec.count("DevConn");
        const qint64 plugged = clock.elapsed();
        const QString serial = QStringLiteral("3276365C%1").arg(i + 1, 4, 10, QLatin1Char('0'));
        rig.add_unit("u1", serial, "JADE", "embedded");
        // A wait that runs out ends the rounds; what was sampled until then is still reported.
        if (!QTest::qWaitFor([&] { return rec.count("DevConn") > before; }, 10000))
            break;
        appear << devconn_at - plugged;

        // A command set at a random moment of the poll interval.
        QTest::qWait(int(random.bounded(1000)));
        const int verified = rec.count("FwUploadedMatches");
        const qint64 set = clock.elapsed();
        w.set_command(SM_A::upload_and_verify, rec.devices().back().read_id);
        // The sample ends where the read-back starts, but the round waits for its result so that
        // the unit is not removed during it.
        if (!QTest::qWaitFor([&] { return rec.count("FwUploadedMatches") > verified; }, 10000))
            break;
        pickup << uploading_at - set;

        const int lost = rec.count("A0");
        rig.remove_unit("u1");
        // The next round needs a worker that has seen the unit go.
        if (!QTest::qWaitFor([&] { return rec.count("A0") > lost; }, 10000))
            break;
    }
    report("command pick-up (set -> A6)", pickup, "<= 50 ms: a command wakes the poll interval");
    report("unit appears -> sig_DevConn()", appear, "<= rescan pause + 300 ms = 800 ms");

    w.do_stop();
    w.wait();
    return 0;
}
