#pragma once

#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <map>

// Everything the program tells on standard output, one record per event and per result, in one of three forms: JSON
// Lines (--json), plain lines (output that is not a terminal: no control characters), or on a terminal plain lines
// with a live line per unit at work, redrawn in place. The records' keys are the program's interface for scripts
// (the man page lists them). Messages of the log go to standard error, around the live lines. Safe to call from any
// thread.
class Report
{
public:
    enum class Style { json, plain, live };
    Report(Style style, std::FILE* out, std::FILE* err);

    // The style for --json, or for what standard output is.
    static Style style_for(bool json, std::FILE* out);

    // A record: "event" names its kind ("unit", "step", "result", "stopping", "summary"); the others are its
    // fields. A "step" record of a unit at work updates its live line (percent, where it has one, from 0 to 100);
    // a "result" ends that line.
    void record(const QJsonObject& record);
    // A message of the log, on standard error.
    void message(const QString& text);

    Style style() const { return style_; }

    // The line a record shows as, in the plain and live styles; empty for one that shows none there.
    static QString text_of(const QJsonObject& record);

private:
    void write_out(const QString& text);
    void erase_live_lines();
    void draw_live_lines();

    const Style style_;
    std::FILE* const out;
    std::FILE* const err;
    QMutex mutex;
    // The live lines by unit, in the order the units came, and how many are on the screen.
    std::map<QString, QString> live;
    QStringList live_order;
    int drawn = 0;
    // The last step shown in plain style per unit, so that a step is one line however often its percent moves.
    std::map<QString, QString> last_step;
};
