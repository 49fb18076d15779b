// A run of a program to its end, and what its caller hears of it: real children of /bin/sh.
#include "log_capture.h"
#include "process/cancellation.h"
#include "process/child_run.h"
#include "support/timing.h"
#include "waits.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Writes down what it hears, in order: "started", "output", "late <output>", "exited <code> <output>",
// "standard_error <text>". The pieces of output are kept apart, joined.
class Recorder : public DFU::RunObserver
{
public:
    void started() override { events << "started"; }
    void output(const QByteArray& piece) override
    {
        if (events.isEmpty() || events.last() != "output")
            events << "output";
        pieces += piece;
        if (on_output)
            on_output(pieces);
    }
    void late(QProcess::ExitStatus status, const QString& output) override
    {
        Q_UNUSED(status);
        events << "late " + output;
        if (on_late)
            on_late();
    }
    void exited(int code, const QString& output) override { events << QString("exited %1 %2").arg(code).arg(output); }
    void standard_error(const QString& text) override { events << "standard_error " + text; }

    QStringList events;
    QByteArray pieces;
    std::function<void(const QByteArray&)> on_output;
    std::function<void()> on_late;
};

DFU::ChildRun shell(const QString& script, const QStringList& arguments = {})
{
    DFU::ChildRun run;
    run.program = QStringLiteral("/bin/sh");
    run.arguments = QStringList{"-c", script, "sh"} + arguments;
    return run;
}

} // namespace

class tst_ChildRun : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { DFU::set_cancel_check({}); }

    void a_run_that_ends_by_itself_data();
    void a_run_that_ends_by_itself();
    void a_late_run_is_told_once();
    void a_run_ended_early_has_no_exit_data();
    void a_run_ended_early_has_no_exit();
    void a_program_that_cannot_start_is_heard_of_by_no_one();
    void a_polled_run_is_not_logged_data();
    void a_polled_run_is_not_logged();
};

void tst_ChildRun::a_run_that_ends_by_itself_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("standard_error");

    QTest::newRow("went well") << "printf 'one\\ntwo\\n'" << 0 << QByteArray("one\ntwo\n") << "one\ntwo\n"
                               << "";
    QTest::newRow("failed, with words on both streams")
        << "printf 'out\\n'; printf 'err\\n' >&2; exit 3" << 3 << QByteArray("out\n") << "out\n"
        << "err\n";
    // the observer hears every byte; the kept text ends at the first NUL
    QTest::newRow("a NUL in the output") << "printf 'ab\\000cd'" << 0 << QByteArray("ab\0cd", 5) << "ab"
                                         << "";
    QTest::newRow("killed by a signal") << "printf 'x'; kill -9 $$" << -1 << QByteArray("x") << "x"
                                        << "";
}

// The observer hears the start, then the output, then the exit with what was kept, then standard error, and the
// result says the same
void tst_ChildRun::a_run_that_ends_by_itself()
{
    QFETCH(QString, script);
    QFETCH(int, code);
    QFETCH(QByteArray, printed);
    QFETCH(QString, text);
    QFETCH(QString, standard_error);

    Recorder recorder;
    const DFU::Result result = DFU::run_child(shell(script), recorder);
    QCOMPARE(result.code, code);
    QCOMPARE(result.text, text);
    QCOMPARE(result.error_text, standard_error);
    QVERIFY(!result.not_started && !result.timed_out && !result.output_cut);
    QCOMPARE(recorder.pieces, printed);
    QCOMPARE(recorder.events, (QStringList{"started", "output", QString("exited %1 %2").arg(code).arg(text),
                                           "standard_error " + standard_error}));
}

// A run without a limit on its length is told once that it is late, with what it has printed so far (nothing: the
// program waits to be told that it is late before it prints), and still runs to its end
void tst_ChildRun::a_late_run_is_told_once()
{
    Timing::Durations waits;
    waits.run_first_wait_ms = 100;
    const ScopedDurations late_after(waits);
    QTemporaryDir dir;
    const QString go = dir.filePath("go");

    Recorder recorder;
    recorder.on_late = [&] { QFile(go).open(QIODevice::WriteOnly); };
    const DFU::Result result = DFU::run_child(
        shell("while [ ! -e \"$1\" ]; do sleep 0.05; done; printf 'at last\\n'; exit 4", {go}), recorder);
    QCOMPARE(result.code, 4);
    QCOMPARE(recorder.events, (QStringList{"started", "late ", "output", "exited 4 at last\n", "standard_error "}));
}

void tst_ChildRun::a_run_ended_early_has_no_exit_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("cancelled") << true;
    QTest::newRow("outlasted its limit") << false;
}

// A run that the caller cancels, or that outlasts its limit, ends with code -1 and what was printed so far: the
// observer hears its standard error, and no exit, since the program did not end by itself
void tst_ChildRun::a_run_ended_early_has_no_exit()
{
    QFETCH(bool, cancelled);
    bool cancel = false;
    DFU::set_cancel_check([&] { return cancel; });

    // standard error is written first: by the time "ready" is read, it waits in its pipe
    DFU::ChildRun run = shell("printf 'oops\\n' >&2; printf 'ready\\n'; exec sleep 60");
    // room for a loaded machine to start the shell and hear it, against the minute the program would run
    if (!cancelled)
        run.limits.total_ms = 3000;
    Recorder recorder;
    recorder.on_output = [&](const QByteArray& printed) { cancel = cancelled && printed.contains("ready"); };
    const DFU::Result result = DFU::run_child(run, recorder);
    QCOMPARE(result.code, -1);
    QCOMPARE(result.timed_out, !cancelled);
    QCOMPARE(result.text, QString("ready\n"));
    QCOMPARE(result.error_text, QString("oops\n"));
    QCOMPARE(recorder.events, (QStringList{"started", "output", "standard_error oops\n"}));
}

void tst_ChildRun::a_program_that_cannot_start_is_heard_of_by_no_one()
{
    QTemporaryDir dir;
    DFU::ChildRun run;
    run.program = dir.filePath("no-such-program");
    Recorder recorder;
    const DFU::Result result = DFU::run_child(run, recorder);
    QCOMPARE(result.code, -1);
    QVERIFY(result.not_started);
    QVERIFY(recorder.events.isEmpty());
}

void tst_ChildRun::a_polled_run_is_not_logged_data()
{
    QTest::addColumn<bool>("polled");
    QTest::newRow("polled") << true;
    QTest::newRow("run once") << false;
}

void tst_ChildRun::a_polled_run_is_not_logged()
{
    QFETCH(bool, polled);
    DFU::ChildRun run = shell("exit 0");
    run.polled = polled;
    LogCapture log;
    Recorder recorder;
    QCOMPARE(DFU::run_child(run, recorder).code, 0);
    QCOMPARE(log.contains("Start "), !polled);
}

QTEST_GUILESS_MAIN(tst_ChildRun)
#include "tst_child_run.moc"
