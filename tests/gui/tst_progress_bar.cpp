#include "gui/progress_bar.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

class TestProgressBar : public QObject
{
    Q_OBJECT
private slots:
    void construction();
    void intervals_data();
    void intervals();
    void short_run_reaches_maximum_once();
    void stopped_timer_freezes_the_value();
    void restart_after_a_run_starts_from_zero();
    void restart_while_running_starts_from_zero();
    void reported_progress_replaces_the_timed_run();
    void prepared_run_waits_for_its_start_data();
    void prepared_run_waits_for_its_start();
    void states_after_a_run_data();
    void states_after_a_run();
};

void TestProgressBar::construction()
{
    QWidget parent;
    ProgressBar bar(&parent);
    QCOMPARE(bar.minimum(), 0);
    QCOMPARE(bar.maximum(), 100);
    QCOMPARE(bar.duration_ms, 10000);
    QCOMPARE(bar.min_interval_ms, 50);
    QVERIFY(!bar.isRunning());
    QVERIFY(!bar.clock.isValid());
    QCOMPARE(bar.styleSheet(), QStringLiteral("\nQProgressBar {\n    border: 2px solid grey;\n    border-radius: 5px;\n"
                                              "    text-align: center;\n}\n\nQProgressBar::chunk {\n"
                                              "    background-color: rgba(160,240,140,100%);\n    width: 5px;\n}\n"));
}

void TestProgressBar::intervals_data()
{
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("duration_ms");
    QTest::addColumn<int>("interval");
    // The interval is a hundredth of the duration but at least 50 ms: 10000 ms gives 100, while
    // 500 ms would give 5 and is raised to 50.
    QTest::newRow("negative keeps the default 10 s") << -1.0 << 10000 << 100;
    QTest::newRow("100 s") << 100.0 << 100000 << 1000;
    QTest::newRow("0.5 s hits the minimum") << 0.5 << 500 << 50;
    QTest::newRow("0 becomes 1 ms") << 0.0 << 1 << 50;
    QTest::newRow("below 1 ms becomes 1 ms") << 0.0004 << 1 << 50;
    // 12.3456 s is 12345.6 ms, cut to 12345; a hundredth of that, cut again, is 123.
    QTest::newRow("fraction truncated") << 12.3456 << 12345 << 123;
}

void TestProgressBar::intervals()
{
    QFETCH(double, duration);
    ProgressBar bar(nullptr);
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), duration);
    QTEST(bar.duration_ms, "duration_ms");
    QTEST(bar.tickInterval(), "interval");
    QVERIFY(bar.isRunning());
    QCOMPARE(bar.span, 100);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QStringLiteral("Upgrading firmware"));
    QVERIFY(bar.isVisible());
    bar.freeze();
}

void TestProgressBar::short_run_reaches_maximum_once()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QCOMPARE(bar.value(), 100);
    QVERIFY(!bar.isRunning());
    QVERIFY(bar.clock.elapsed() > 500);
    // Nothing ticks any more: a further wait adds no second signal
    QVERIFY(!finished.wait(200));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(bar.format(), QStringLiteral("Uploading & verifying"));
}

void TestProgressBar::stopped_timer_freezes_the_value()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("x"), 2.0); // ticks every 50 ms, 1 unit per 20 ms
    QTRY_VERIFY_WITH_TIMEOUT(bar.value() > 0, 10000);
    bar.freeze();
    const int frozen = bar.value();
    // a wait in which nothing may happen
    QTest::qWait(300);
    QCOMPARE(bar.value(), frozen);
    QCOMPARE(finished.count(), 0);
}

void TestProgressBar::restart_after_a_run_starts_from_zero()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 0.05);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QCOMPARE(bar.value(), 100);

    bar.startAutoProgress();
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QStringLiteral("Uploading & verifying"));
    QCOMPARE(bar.duration_ms, 50);
    QVERIFY(bar.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 10000);
    QCOMPARE(bar.value(), 100);

    // A format without a duration keeps the last duration
    bar.startAutoProgress(QStringLiteral("again"));
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.duration_ms, 50);
    QCOMPARE(bar.format(), QStringLiteral("again"));
    bar.freeze();
}

void TestProgressBar::restart_while_running_starts_from_zero()
{
    ProgressBar bar(nullptr);
    bar.startAutoProgress(QStringLiteral("a"), 1.0);
    QTRY_VERIFY_WITH_TIMEOUT(bar.value() > 0, 10000);
    bar.startAutoProgress(QStringLiteral("b"), 100.0);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.tickInterval(), 1000);
    QCOMPARE(bar.format(), QStringLiteral("b"));
    bar.freeze();
}

void TestProgressBar::reported_progress_replaces_the_timed_run()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 0.3);
    bar.followProgress(12);
    QCOMPARE(bar.value(), 12);
    QVERIFY(!bar.isRunning());
    QCOMPARE(bar.format(), QStringLiteral("Upgrading firmware"));
    QVERIFY(bar.isVisible());
    // the timed run would have ended by now (a wait in which nothing may happen)
    QTest::qWait(500);
    QCOMPARE(bar.value(), 12);
    QCOMPARE(finished.count(), 0);
    bar.followProgress(100);
    QCOMPARE(bar.value(), 100);
    bar.followProgress(250);
    QCOMPARE(bar.value(), 100);
    bar.followProgress(-5);
    QCOMPARE(bar.value(), 0);

    // a hidden bar stays hidden; a range other than 0-100 is filled by the same share
    bar.hide();
    bar.setRange(0, 1000);
    bar.followProgress(37);
    QCOMPARE(bar.value(), 370);
    QVERIFY(!bar.isVisible());

    // the next start runs on time again
    bar.setRange(0, 100);
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 0.05);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QCOMPARE(bar.value(), 100);
}

void TestProgressBar::prepared_run_waits_for_its_start_data()
{
    // What comes between the click and the start of the write's program.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("runs");
    QTest::newRow("nothing: the run starts with the program") << "" << true;
    QTest::newRow("the bar is hidden: the unit went") << "hide" << false;
    QTest::newRow("the program's own progress came first") << "progress" << false;
    QTest::newRow("the start is told twice") << "begin" << true;
}

// The bar stands for the write: shown still at the click, it runs only once the write has begun, however long the
// worker takes to get there.
void TestProgressBar::prepared_run_waits_for_its_start()
{
    QFETCH(QString, meanwhile);
    QFETCH(bool, runs);
    QWidget window;
    ProgressBar bar(&window);
    bar.hide();
    window.show();
    bar.prepareAutoProgress(QStringLiteral("Upgrading firmware"), 0.2);
    QVERIFY(bar.isVisible());
    QCOMPARE(bar.value(), bar.minimum());
    QCOMPARE(bar.format(), QStringLiteral("Upgrading firmware"));
    QCOMPARE(bar.duration_ms, 200);
    // it stays still: a finished() would come within 0.2 s of a run
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QVERIFY(!bar.isRunning());
    QVERIFY(!finished.wait(400));
    QCOMPARE(bar.value(), bar.minimum());

    if (meanwhile == QLatin1String("hide"))
        bar.hide();
    else if (meanwhile == QLatin1String("progress"))
        bar.followProgress(30);
    else if (meanwhile == QLatin1String("begin"))
        bar.beginAutoProgress();
    bar.beginAutoProgress();
    QCOMPARE(bar.isRunning(), runs);
    if (runs) {
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(bar.value(), bar.maximum());
    } else {
        QCOMPARE(bar.value(), meanwhile == QLatin1String("progress") ? 30 : bar.minimum());
    }
    // a start told once the run is over starts nothing
    bar.beginAutoProgress();
    QVERIFY(!bar.isRunning());
}

// What the bar shows when the flow leaves a run, from the middle of one: it stops there, without finished().
void TestProgressBar::states_after_a_run_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("value"); // -1: where the run was
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("running");
    QTest::newRow("match") << "match" << 100 << true << "Done. Disconnect USB cable." << false;
    QTest::newRow("difference") << "difference" << 0 << false << "FW differs" << false;
    QTest::newRow("stopped") << "stopped" << -1 << false << "Upgrading firmware" << false;
    // only hidden: whatever it still times is never shown, and the next start begins anew
    QTest::newRow("idle") << "idle" << -1 << false << "This text should not be visible!" << true;
}

void TestProgressBar::states_after_a_run()
{
    QFETCH(QString, state);
    QFETCH(int, value);
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 100.0);
    bar.setValue(40); // where a second of the run would have it
    QVERIFY(bar.isRunning());
    if (state == "match")
        bar.showMatch();
    else if (state == "difference")
        bar.showDifference();
    else if (state == "stopped")
        bar.stopAndHide();
    else
        bar.hideIdle();
    QTEST(bar.isRunning(), "running");
    QCOMPARE(bar.value(), value < 0 ? 40 : value);
    QTEST(bar.isVisible(), "visible");
    QTEST(bar.format(), "format");
    QCOMPARE(finished.count(), 0);
}

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(TestProgressBar)
#include "tst_progress_bar.moc"
