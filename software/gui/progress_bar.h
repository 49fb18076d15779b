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

    // As QProgressBar's; assistive technology reads the text as the bar's name and is told when it changes, while
    // the bar is shown. A hidden bar has its own name.
    void setFormat(const QString& format);
    static QString own_name();
    void setVisible(bool visible) override;

    int span = 1;             // maximum - minimum, at least 1; set at each start
    int min_interval_ms = 50; // the bar never ticks faster than this; made with Timing's bar_tick_min_ms
    QTimer* timer = nullptr;  // callers may stop it to freeze the bar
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

private:
    void rename(const QString& name);
};
