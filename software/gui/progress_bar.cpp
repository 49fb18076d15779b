#include "gui/progress_bar.h"

#include "support/timing.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

ProgressBar::ProgressBar(QWidget* parent)
    : QProgressBar(parent)
    , min_interval_ms(Timing::durations().bar_tick_min_ms)
    , timer(new QTimer(this))
{
    setup_GUI();
    setAccessibleName(own_name());
    setAccessibleDescription(QStringLiteral("How far the firmware write or its verification has got"));
    connect(timer, &QTimer::timeout, this, &ProgressBar::increase);
}

void ProgressBar::setup_GUI()
{
    setRange(0, 100);
    setStyleSheet(QStringLiteral("\n"
                                 "QProgressBar {\n"
                                 "    border: 2px solid grey;\n"
                                 "    border-radius: 5px;\n"
                                 "    text-align: center;\n"
                                 "}\n"
                                 "\n"
                                 "QProgressBar::chunk {\n"
                                 "    background-color: rgba(160,240,140,100%);\n"
                                 "    width: 5px;\n"
                                 "}\n"));
}

QString ProgressBar::own_name()
{
    return QStringLiteral("Progress");
}

void ProgressBar::showText(const QString& text)
{
    setFormat(text);
    // A text the bar does not show is not read out: a hidden bar keeps its own name until it is shown.
    if (!isHidden())
        rename(text);
}

void ProgressBar::setVisible(bool visible)
{
    QProgressBar::setVisible(visible);
    rename(visible ? format() : own_name());
}

void ProgressBar::paintEvent(QPaintEvent* event)
{
    // A text set past showText() (through QProgressBar itself) is named as it reaches the screen.
    rename(format());
    QProgressBar::paintEvent(event);
}

void ProgressBar::showMatch()
{
    timer->stop();
    setValue(maximum());
    showText(QStringLiteral("Done. Disconnect USB cable."));
}

void ProgressBar::showDifference()
{
    timer->stop();
    setValue(minimum());
    hide();
    showText(QStringLiteral("FW differs"));
}

void ProgressBar::stopAndHide()
{
    timer->stop();
    hide();
}

void ProgressBar::hideIdle()
{
    // Hidden first, so that the text is never read out either.
    hide();
    showText(QStringLiteral("This text should not be visible!"));
}

void ProgressBar::freeze()
{
    timer->stop();
}

bool ProgressBar::isRunning() const
{
    return timer->isActive();
}

int ProgressBar::tickInterval() const
{
    return timer->interval();
}

void ProgressBar::rename(const QString& name)
{
    // Every new name is told to assistive technology; the same one again is no news.
    if (name != accessibleName())
        setAccessibleName(name);
}

void ProgressBar::startAutoProgress(QString format, double duration)
{
    prepareAutoProgress(format, duration);
    startAutoProgress();
}

void ProgressBar::prepareAutoProgress(QString format, double duration)
{
    timer->stop();
    setValue(minimum());
    showText(format);
    if (duration >= 0) {
        // Clamped first: a duration beyond the int range of milliseconds cannot be converted.
        const double ms = std::trunc(std::min(duration * 1000.0, static_cast<double>(std::numeric_limits<int>::max())));
        const int d = static_cast<int>(ms);
        duration_ms = d > 0 ? d : 1;
    }
    prepared = true;
    show();
}

void ProgressBar::beginAutoProgress()
{
    if (!prepared || isHidden())
        return;
    startAutoProgress();
}

void ProgressBar::startAutoProgress(QString format)
{
    startAutoProgress(format, -1);
}

void ProgressBar::startAutoProgress()
{
    prepared = false;
    const int range = maximum() - minimum();
    span = range > 0 ? range : 1;
    // With a span of 100, 10000 ms gives a tick every 100 ms. 2000 ms would give 20 ms, which a
    // minimum of 50 raises to 50; the bar then moves in larger steps.
    timer->setInterval(std::max(min_interval_ms, duration_ms / span));
    setValue(minimum());
    timer->start();
    clock.start();
    show();
}

void ProgressBar::increase()
{
    // Taken from the clock, not from counted ticks, so late ticks do not stretch the run: 2500 of
    // 10000 ms gives 25.
    const double fraction = static_cast<double>(clock.elapsed()) / duration_ms;
    const double value = std::trunc(span * fraction);
    // The bar ignores a value past its maximum; skipping it here also keeps the conversion in range.
    if (value <= maximum())
        setValue(static_cast<int>(value));
    if (clock.elapsed() > duration_ms) {
        // Stopped before the signal, so that a directly connected slot can start a new run.
        timer->stop();
        setValue(maximum());
        emit finished();
    }
}

void ProgressBar::followProgress(int percent)
{
    // Keeps a later beginAutoProgress() from replacing the reported value.
    prepared = false;
    timer->stop();
    const int bounded = std::min(std::max(percent, 0), 100);
    const int range = maximum() - minimum();
    setValue(minimum() + static_cast<int>(static_cast<qint64>(range) * bounded / 100));
}
