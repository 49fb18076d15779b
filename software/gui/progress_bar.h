#pragma once

#include <QElapsedTimer>
#include <QProgressBar>
#include <QString>

class QTimer;

// A bar that fills itself over a given time, until the device operation reports how far it really is: from then on
// it shows that instead (a dfu-util that reports nothing leaves the bar running on time).
class ProgressBar : public QProgressBar
{
    Q_OBJECT
public:
    explicit ProgressBar(QWidget* parent);

    void setup_GUI();

    // Assistive technology reads the text the bar shows as its name, and is told when it changes, while the bar is
    // shown; a hidden bar has its own name. However the text is set (also through QProgressBar's own setFormat()),
    // the name follows it by the time the bar is drawn.
    static QString own_name();
    void setVisible(bool visible) override;

    // The states the window shows besides a run, each with its own text: the verification found the firmware (full,
    // still shown); it found a difference (empty, hidden); the run ended for nothing (stopped where it was, hidden);
    // no operation under way (hidden, with a text no state of the tool shows, so that a bar that appears by mistake
    // says at once that the window is at fault).
    void showMatch();
    void showDifference();
    void stopAndHide();
    void hideIdle();
    // Stops a timed run where it is: the value stays, and finished() is not emitted.
    void freeze();
    bool isRunning() const;
    int tickInterval() const;

    int span = 1;             // maximum - minimum, at least 1; set at each start
    int min_interval_ms = 50; // the bar never ticks faster than this; made with Timing's bar_tick_min_ms
    QElapsedTimer clock;      // time since the last start
    int duration_ms = 10000;  // time from minimum to maximum; until a start gives its own, 10 s
    bool prepared = false;    // shown at its minimum, waiting for beginAutoProgress()

signals:
    void finished();

public slots:
    // A negative duration (seconds) keeps the previous one.
    void startAutoProgress(QString format, double duration);
    void startAutoProgress(QString format);
    // Starts again with the current text and duration.
    void startAutoProgress();
    // Shows the bar at its minimum with the text, still: its timed run waits for beginAutoProgress(), so that it never
    // runs ahead of the operation it stands for (whose start may wait for a listing, or never come).
    void prepareAutoProgress(QString format, double duration);
    // Starts the prepared run; nothing when none is prepared, or the bar has been hidden since.
    void beginAutoProgress();
    void increase();
    // Shows the reported progress (0 to 100 percent of the range) in place of the timed one, keeping the text and the
    // visibility.
    void followProgress(int percent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The text shown, named as the bar's own: every change is told, a hidden bar keeps its own name.
    void showText(const QString& text);
    void rename(const QString& name);

    QTimer* timer = nullptr;
};
