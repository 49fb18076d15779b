#include "app/status_keeper.h"

#include "gui/settings.h"
#include "gui/status_line.h"

#include <QDebug>

#include <utility>

QString StatusKeeper::help_section(const QString& id)
{
    if (id == QLatin1String("status_noDriver"))
        return QStringLiteral("no-driver");
    if (id == QLatin1String("status_accessDenied"))
        return QStringLiteral("access-denied");
    return QStringLiteral("troubleshooting");
}

StatusKeeper::StatusKeeper(StatusLine* line_, const Settings::GUI* gui_, StatusRules rules, QObject* parent)
    : QObject(parent)
    , line(line_)
    , gui(gui_)
    , status_rules(std::move(rules))
{ }

void StatusKeeper::enter(StatusRules::Step step)
{
    status_rules.enter(step);
    show();
}

void StatusKeeper::accept(const StatusRules::Unit& unit)
{
    status_rules.accept(unit);
}

void StatusKeeper::report(Problem problem)
{
    qDebug() << "Window: problem" << problem;
    status_rules.report(problem);
    show();
}

void StatusKeeper::show()
{
    const StatusRules::Text decided = status_rules.text();
    // What a unit says, and the names the tool gives it, are data, never markup.
    const QString text =
        decided.args.isEmpty() ? gui->text(decided.id) : Settings::fill_in(gui->text(decided.id), decided.args);
    if (text == shown && !shown.isNull())
        return;
    shown = text;
    if (!line)
        return;
    // Only the layout's own words link: a unit's text that happens to say them does not
    const QString layout_text = gui->text(decided.id);
    const bool points_to_help = with_help_link(layout_text, QStringLiteral("-")) != layout_text;
    line->setText(text, points_to_help ? help_section(decided.id) : QString());
    // A saved log tells what the user was told.
    qInfo() << "Status:" << line->plainText();
}
