// Runs that outlast their limits: a dfu-util that is stopped (SIGSTOP) or waits for ever is ended, the run fails as
// cut short and nothing of it is left; a write is ended only once it has printed nothing for that long, and is told
// as quiet a while before.
#include "dfu/command.h"
#include "dfu/run_failure.h"
#include "dfu/runner.h"
#include "dfu_util_stand_in.h"
#include "process/progress_sink.h"
#include "process_table.h"
#include "test_support.h"
#include "waits.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace test_support;

Q_DECLARE_METATYPE(DFU::CmdID)

namespace {

// Limits short enough for a test, and distinct, so that each command shows which one it has.
Timing::Durations short_limits()
{
    Timing::Durations waits;
    waits.listing_limit_ms = 300;
    waits.identity_read_limit_ms = 400;
    waits.readback_limit_ms = 500;
    waits.readback_ms_per_KiB = 0;
    waits.write_quiet_notice_ms = 300;
    waits.write_quiet_limit_ms = 900;
    return waits;
}

// One run on a thread of its own, with the run sinks of that thread counting what they hear.
struct RunThread
{
    DFU::Result result;
    std::atomic<int> started{0};
    std::atomic<int> quiet{0};
    std::unique_ptr<QThread> thread;

    RunThread(DFU::CmdID id, const QStringList& extra)
    {
        thread.reset(QThread::create([this, id, extra] {
            DFU::set_run_sinks({[this] { ++started; }, [this] { ++quiet; }});
            result = DFU::run_command(id, extra);
            DFU::set_run_sinks({});
        }));
        thread->start();
    }
    // A run that is never ended would keep the thread: the test fails instead of hanging.
    bool ended() { return thread->wait(20000); }
};

// The stand-in writes its own id, and that of a child it starts, before it stops for good or waits for ever.
const QByteArray stand_in_prologue = "d=\"${0%/*}\"\n"
                                     "sleep 600 &\n"
                                     "echo $! > \"$d/child\"\n"
                                     "echo $$ > \"$d/self\"\n";

} // namespace

class tst_RunLimits : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void limits_of_the_commands();
    void reading_run_ended_at_its_limit_data();
    void reading_run_ended_at_its_limit();
    void write_ended_after_its_silence();
    void write_that_prints_goes_on();
};

void tst_RunLimits::cleanup()
{
    DFU::Command::path.clear();
}

void tst_RunLimits::limits_of_the_commands()
{
    const ScopedDurations limits(short_limits());
    auto same = [](const DFU::RunLimits& a, const DFU::RunLimits& b) {
        return a.total_ms == b.total_ms && a.quiet_ms == b.quiet_ms && a.quiet_notice_ms == b.quiet_notice_ms;
    };
    QVERIFY(same(DFU::limits_of(DFU::CmdID::version), {300, 0, 0}));
    QVERIFY(same(DFU::limits_of(DFU::CmdID::list), {300, 0, 0}));
    QVERIFY(same(DFU::limits_of(DFU::CmdID::upload_OTP), {400, 0, 0}));
    QVERIFY(same(DFU::limits_of(DFU::CmdID::upload_FW_info), {400, 0, 0}));
    // a write is never cut for its length, only for its silence
    QVERIFY(same(DFU::limits_of(DFU::CmdID::download_FW), {0, 900, 300}));
    QVERIFY(same(DFU::limits_of(DFU::CmdID::setup_prepared_config), {}));

    // The read-back grows with what it reads, a started KiB counting whole; without a size, the whole flash.
    Timing::Durations per_KiB = short_limits();
    per_KiB.readback_ms_per_KiB = 10;
    const ScopedDurations sized(per_KiB);
    QCOMPARE(DFU::read_back_limits(98304).total_ms, 500 + 96 * 10);
    QCOMPARE(DFU::read_back_limits(1).total_ms, 500 + 10);
    QCOMPARE(DFU::read_back_limits(0).total_ms, 500);
    QCOMPARE(DFU::limits_of(DFU::CmdID::upload_FW).total_ms, 500 + 1024 * 10);
    // the program's own values: far beyond a real unit's time for 96 KiB (well under a second)
    const ScopedDurations own{Timing::Durations()};
    QVERIFY(DFU::read_back_limits(98304).total_ms >= 10000);
}

void tst_RunLimits::reading_run_ended_at_its_limit_data()
{
    QTest::addColumn<DFU::CmdID>("id");
    QTest::addColumn<QByteArray>("hang");
    QTest::addColumn<int>("limit_ms");

    const QByteArray stop = "printf 'started\\n'\nkill -STOP $$\nprintf 'resumed\\n'\n";
    const QByteArray wait_for_ever = "printf 'started\\n'\nwait\n";
    QTest::newRow("the listing, stopped") << DFU::CmdID::list << stop << 300;
    QTest::newRow("the banner, waiting for ever") << DFU::CmdID::version << wait_for_ever << 300;
    QTest::newRow("the OTP block, stopped") << DFU::CmdID::upload_OTP << stop << 400;
    QTest::newRow("the head of the flash, waiting for ever") << DFU::CmdID::upload_FW_info << wait_for_ever << 400;
    QTest::newRow("the read-back, stopped") << DFU::CmdID::upload_FW << stop << 500;
}

void tst_RunLimits::reading_run_ended_at_its_limit()
{
    QFETCH(DFU::CmdID, id);
    QFETCH(QByteArray, hang);
    QFETCH(int, limit_ms);

    const DfuUtilStandIn stand_in(stand_in_prologue + hang);
    const ScopedDurations limits(short_limits());

    LogCapture log;
    RunThread run(id, {});
    QVERIFY(run.ended());
    QCOMPARE(run.result.code, -1);
    QVERIFY(run.result.timed_out);
    QCOMPARE(DFU::classify_run(run.result), DFU::RunFailure::no_answer);
    // what it printed before it stopped is kept
    QCOMPARE(run.result.text, QString("started\n"));
    const QStringList ended = log.containing("Ended");
    QCOMPARE(ended.size(), 1);
    QVERIFY2(ended.front().startsWith("Ended \"" + stand_in.program + "\"") &&
                 ended.front().contains(QStringLiteral("after %1 s").arg(limit_ms / 1000.0)),
             qPrintable(ended.front()));
    QCOMPARE(log.messages().back().type, QtWarningMsg);
    // the read-back alone tells that its program has started
    QCOMPARE(run.started.load(), id == DFU::CmdID::upload_FW ? 1 : 0);
    QCOMPARE(run.quiet.load(), 0);

    // Nothing of the run is left: the stopped program is killed, its child too (its new parent may need a moment
    // to reap it).
    const qint64 self = read_file(stand_in.file("self")).trimmed().toLongLong();
    const qint64 child = read_file(stand_in.file("child")).trimmed().toLongLong();
    QVERIFY(self > 0 && child > 0);
    QVERIFY(!process_table::alive(self));
    QTRY_VERIFY_WITH_TIMEOUT(!process_table::alive(child), 5000);
}

void tst_RunLimits::write_ended_after_its_silence()
{
    // The write shows its first bar, then stops for good.
    const DfuUtilStandIn stand_in(stand_in_prologue +
                                  "printf 'Download\\t[                         ]   0%%            0 "
                                  "bytes'\nkill -STOP $$\n");
    const ScopedDurations limits(short_limits());

    LogCapture log;
    RunThread run(DFU::CmdID::download_FW, {"image.bin"});
    QVERIFY(run.ended());
    QCOMPARE(run.result.code, -1);
    QVERIFY(run.result.timed_out);
    QCOMPARE(run.started.load(), 1);
    // told once, a while before it is ended
    QCOMPARE(run.quiet.load(), 1);
    QCOMPARE(log.containing("has printed nothing for"),
             QStringList{"\"" + stand_in.program + "\" has printed nothing for 0.3 s"});
    const QStringList ended = log.containing("Ended");
    QCOMPARE(ended.size(), 1);
    QVERIFY2(ended.front().contains("after 0.9 s without output: taken for hung"), qPrintable(ended.front()));
    for (const Message& m : log.messages())
        if (m.text.contains("printed nothing") || m.text.startsWith("Ended"))
            QCOMPARE(m.type, QtWarningMsg);
    QVERIFY(!process_table::alive(read_file(stand_in.file("self")).trimmed().toLongLong()));
}

void tst_RunLimits::write_that_prints_goes_on()
{
    // Twice as long as the limit on silence, with a bar every 50 ms: a write that goes on is never ended.
    const DfuUtilStandIn stand_in(
        "i=0\nwhile [ $i -lt 36 ]; do printf '\\rDownload\\t[=] %3d%%  %12d bytes' $i $i; sleep 0.05; "
        "i=$((i + 1)); done\nprintf '\\n'\n");
    Timing::Durations waits = short_limits();
    waits.write_quiet_notice_ms = 600;
    const ScopedDurations limits(waits);

    LogCapture log;
    RunThread run(DFU::CmdID::download_FW, {"image.bin"});
    QVERIFY(run.ended());
    QCOMPARE(run.result.code, 0);
    QVERIFY(!run.result.timed_out);
    QCOMPARE(run.quiet.load(), 0);
    QVERIFY(log.containing("Ended").isEmpty());
}

QTEST_GUILESS_MAIN(tst_RunLimits)
#include "tst_run_limits.moc"
