#pragma once

#include "control/problem.h"

#include <QString>
#include <QStringList>

// What the status line says, from where the upgrade stands and the last problem the worker reported that still
// holds; and when a problem's text goes. Plain rules over the ids of the layout file's texts: StatusKeeper puts the
// texts into the window.
class StatusRules
{
public:
    // Where the upgrade stands: the flow's state, or the write the worker runs within it.
    enum class Step {
        no_unit,         // no usable unit, or one being read
        upgradable,      // a unit of the product, offered the write
        write_asked,     // the flow took the click; the write has not begun
        writing,         // the worker writes the firmware
        restarting,      // the write ended; the unit restarts and is away for a while
        verifying,       // the unit's flash is read back and compared
        matches,         // it holds the firmware this tool carries
        differs,         // it does not
        other_product,   // a unit of another product
        blank,           // a unit without product identity
        finishing_write, // a stop was asked for during a write, which goes on to its end
        stopped,         // flow and worker are stopped; only closing the window is left
    };

    // What the texts name of the unit last accepted.
    struct Unit
    {
        QString serial;
        QString product;           // its model name
        bool known_product = true; // false: its type has no row in the product catalogue
        QString revision;          // empty: its firmware's revision is unknown
    };

    // A text of the layout file and what fills its place markers, in order.
    struct Text
    {
        QString id;
        QStringList args;

        bool operator==(const Text& other) const { return id == other.id && args == other.args; }
    };

    // The product and revision of the firmware this tool carries; at_start, a problem start-up found (the embedded
    // dfu-util failed its test).
    StatusRules(QString carried_product, QString carried_revision, Problem at_start = Problem::none);

    // The flow, or the worker's write, moved on.
    void enter(Step step);
    // The flow accepted a read unit to judge it; the state it leads to follows at once, so the text waits for it.
    void accept(const Unit& unit);
    // The worker's word.
    void report(Problem problem);

    Step step() const { return current; }
    Problem held() const { return problem; }
    Text text() const;

    // The id of a problem's text; empty for none.
    static QString problem_text_id(Problem problem);
    // Every id text() may give: the texts a layout file must have for the status line.
    static QStringList text_ids();
    // Problems of the unit's write, which hold while the flow offers the write again, and go with the unit.
    static bool is_write_problem(Problem problem);

private:
    Text revision_text() const;
    void let_go();

    QString carried_product;
    QString carried_revision;
    Step current = Step::no_unit;
    Unit unit;
    Problem problem = Problem::none;
    // The unit a write problem is about, and whether a unit was read after the problem was reported.
    QString problem_serial;
    bool read_since_problem = false;
    // The verification under way, or the one whose outcome is shown, could not read the whole flash back.
    bool not_compared = false;
};

QDebug operator<<(QDebug dbg, StatusRules::Step step);
