#pragma once

#include "app/status_rules.h"

#include <QObject>
#include <QPointer>

class StatusLine;

namespace Settings {
struct GUI;
}

// Keeps the window's status line: every event goes to the rules, and the text they decide goes into the line, filled
// from the layout file. Each text it shows is logged once, as the user saw it.
class StatusKeeper : public QObject
{
    Q_OBJECT

public:
    StatusKeeper(StatusLine* line, const Settings::GUI* gui, StatusRules rules, QObject* parent);

    void enter(StatusRules::Step step);
    void accept(const StatusRules::Unit& unit);
    void report(Problem problem);

    const StatusRules& rules() const { return status_rules; }

private:
    void show();

    QPointer<StatusLine> line;
    const Settings::GUI* gui;
    StatusRules status_rules;
    QString shown;
};
