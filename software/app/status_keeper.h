#pragma once

#include "status/status_rules.h"

#include <QObject>
#include <QPointer>

class StatusLine;

namespace Settings {
struct GUI;
}

// Keeps the window's status line: every event goes to the rules, and the text they decide goes into the line, filled
// from the layout file. Each text it shows is logged once, as the user saw it. A text that says "see
// Troubleshooting" links to the help page's section on its case.
class StatusKeeper : public QObject
{
    Q_OBJECT

public:
    StatusKeeper(StatusLine* line, const Settings::GUI* gui, StatusRules rules, QObject* parent);

    void enter(StatusRules::Step step);
    void accept(const StatusRules::Unit& unit);
    void report(Problem problem);

    const StatusRules& rules() const { return status_rules; }

    // The id of the help page's section that tells of the case of the layout file's text id.
    static QString help_section(const QString& id);

private:
    void show();

    QPointer<StatusLine> line;
    const Settings::GUI* gui;
    StatusRules status_rules;
    QString shown;
};
