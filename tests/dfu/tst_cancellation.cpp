#include "command_table.h"
#include "dfu/command.h"
#include "dfu/runner.h"
#include "dfu_util_stand_in.h"
#include "process/cancellation.h"
#include "process_table.h"
#include "test_support.h"
#include "waits.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace test_support;

namespace {

// Runs a command without a limit of its own (the simulator's set-up) on a thread of its own whose cancel check reads
// stop.
class RunThread : public QThread
{
public:
    explicit RunThread(std::atomic<bool>& stop_)
        : stop(stop_)
    { }
    DFU::Result result;

protected:
    void run() override
    {
        DFU::set_cancel_check([this] { return stop.load(); });
        result = DFU::run_command(DFU::CmdID::setup_prepared_config, {});
        DFU::set_cancel_check({});
    }

private:
    std::atomic<bool>& stop;
};

} // namespace

class tst_Cancellation : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void check_belongs_to_its_thread();
    void cancelled_run_data();
    void cancelled_run();
    void run_without_request_is_not_cancelled();
    void request_before_the_run_starts_nothing();
};

void tst_Cancellation::cleanup()
{
    DFU::Command::path.clear();
    DFU::set_cancel_check({});
}

void tst_Cancellation::check_belongs_to_its_thread()
{
    QVERIFY(!DFU::cancel_requested());
    DFU::set_cancel_check([] { return true; });
    QVERIFY(DFU::cancel_requested());

    bool seen_elsewhere = true;
    std::unique_ptr<QThread> other(QThread::create([&] { seen_elsewhere = DFU::cancel_requested(); }));
    other->start();
    QVERIFY(other->wait(10000));
    QVERIFY(!seen_elsewhere);

    DFU::set_cancel_check({});
    QVERIFY(!DFU::cancel_requested());
}

void tst_Cancellation::cancelled_run_data()
{
    QTest::addColumn<QByteArray>("prologue");
    QTest::addColumn<bool>("after_first_wait");

    QTest::newRow("ends on SIGTERM") << QByteArray() << false;
    QTest::newRow("ignores SIGTERM") << QByteArray("trap '' TERM\n") << false;
    QTest::newRow("in the unbounded second wait") << QByteArray() << true;
    // The program goes at once; the child it leaves behind shrugs off SIGTERM and must be killed.
    QTest::newRow("child ignores SIGTERM")
        << QByteArray("sleep() { trap '' TERM; exec /bin/sleep \"$@\"; }\n") << false;
}

void tst_Cancellation::cancelled_run()
{
    QFETCH(QByteArray, prologue);
    QFETCH(bool, after_first_wait);

    // The program starts a child of its own, as the simulator script does, and would run for a minute.
    const DfuUtilStandIn stand_in(prologue + "d=\"${0%/*}\"\n"
                                             "sleep 60 &\n"
                                             "echo $! > \"$d/child.tmp\"\n"
                                             "echo $$ > \"$d/self\"\n"
                                             "mv \"$d/child.tmp\" \"$d/child\"\n"
                                             "printf 'started\\n'\n"
                                             "wait\n"
                                             "printf 'finished\\n'\n");
    Timing::Durations waits;
    if (after_first_wait)
        waits.run_first_wait_ms = 100;
    const ScopedDurations late_after(waits);

    LogCapture log;
    std::atomic<bool> stop{false};
    RunThread runner(stop);
    runner.start();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stand_in.file("child")), 10000);
    const qint64 self = read_file(stand_in.file("self")).trimmed().toLongLong();
    const qint64 child = read_file(stand_in.file("child")).trimmed().toLongLong();
    QVERIFY(self > 0 && child > 0);
    if (after_first_wait)
        QTRY_VERIFY_WITH_TIMEOUT(!log.containing("will wait again, forever").isEmpty(), 10000);

    stop = true;
    // The run must end long before the program would have; a run that ignored the request would
    // print "finished" after a minute.
    QVERIFY(runner.wait(20000));
    QCOMPARE(runner.result.code, -1);
    QCOMPARE(runner.result.text, QString("started\n"));
    QCOMPARE(log.containing("Cancelled"), QStringList{"Cancelled \"" + stand_in.program + "\" ()"});
    QVERIFY(log.containing("Exit with").isEmpty());

    QVERIFY(!process_table::alive(self));
    // The program's own child goes with it; its new parent may need a moment to reap it.
    QTRY_VERIFY_WITH_TIMEOUT(!process_table::alive(child), 5000);
}

void tst_Cancellation::run_without_request_is_not_cancelled()
{
    const DfuUtilStandIn stand_in("sleep 0.3\nprintf 'done\\n'\n");

    // A check installed on this thread does not reach a run on another.
    DFU::set_cancel_check([] { return true; });
    std::atomic<bool> stop{false};
    RunThread runner(stop);
    LogCapture log;
    runner.start();
    QVERIFY(runner.wait(20000));
    QCOMPARE(runner.result.code, 0);
    QCOMPARE(runner.result.text, QString("done\n"));
    QVERIFY(log.containing("Cancelled").isEmpty());
}

void tst_Cancellation::request_before_the_run_starts_nothing()
{
    const DfuUtilStandIn stand_in("touch \"${0%/*}/ran\"\nprintf 'ran\\n'\n");
    DFU::set_cancel_check([] { return true; });

    LogCapture log;
    const DFU::Result result = DFU::run_command(DFU::CmdID::download_FW, {"image.bin"});
    QCOMPARE(result.code, -1);
    QCOMPARE(result.text, QString());
    QVERIFY(!QFile::exists(stand_in.file("ran")));
    const QStringList arguments = command_table::args(DFU::CmdID::download_FW) << "image.bin";
    QCOMPARE(log.containing("Cancelled"),
             QStringList{"Cancelled \"" + stand_in.program + "\" (\"" + arguments.join("\", \"") + "\")"});
}

QTEST_GUILESS_MAIN(tst_Cancellation)
#include "tst_cancellation.moc"
