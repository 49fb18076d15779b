// What the status line says where the upgrade stands and with what in the way, and when a text goes.
#include "file_io.h"
#include "gui/settings.h"
#include "status/status_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <map>

using Step = StatusRules::Step;

namespace {

// Scripts and table rows name a step by these words. A lookup with at() throws on an unknown word,
// so a misspelt step can't pass unnoticed. A step added here also needs a row in
// stepAndHeldProblem_data, which compares the two sizes.
const std::map<QString, Step> steps{
    {"no_unit", Step::no_unit},
    {"upgradable", Step::upgradable},
    {"write_asked", Step::write_asked},
    {"writing", Step::writing},
    {"restarting", Step::restarting},
    {"verifying", Step::verifying},
    {"matches", Step::matches},
    {"differs", Step::differs},
    {"other_product", Step::other_product},
    {"blank", Step::blank},
    {"finishing_write", Step::finishing_write},
    {"stopped", Step::stopped},
};

// In the order of the enumeration, as the columns of the table below, with the text each has of its own.
const QList<QPair<Problem, QString>> problems_and_texts{
    {Problem::none, ""},
    {Problem::write_failed, "writeFailed"},
    {Problem::not_written, "notWritten"},
    {Problem::access_denied, "accessDenied"},
    {Problem::open_fails, "openFails"},
    {Problem::no_driver, "noDriver"},
    {Problem::several_units, "severalUnits"},
    {Problem::helper_fails, "helperFails"},
    {Problem::unsafe_directory, "unsafeTmp"},
    {Problem::files_not_prepared, "filesFailed"},
    {Problem::cannot_run_programs, "noexecTmp"},
    {Problem::path_not_carried, "pathNotCarried"},
    {Problem::busy, "busy"},
    {Problem::read_protected, "readProtected"},
    {Problem::no_serial, "noSerial"},
    {Problem::not_answering, "notAnswering"},
    {Problem::write_slow, "writeSlow"},
    {Problem::not_read_back, "notReadBack"},
    {Problem::several_after_write, "severalAfterWrite"},
};

QList<Problem> all_problems()
{
    QList<Problem> all;
    for (const auto& entry : problems_and_texts)
        all << entry.first;
    return all;
}
// Has to stay below problems_and_texts: objects at namespace scope in one source file are
// initialised from top to bottom, and this one is built from that list. Both keep the same order,
// so one index serves for both.
const QList<Problem> problems = all_problems();

Problem problem_named(const QString& name)
{
    // Compares with problem_name(), so the words after "r:" in a script are the names the program
    // itself uses. An unknown name ends the run through qFatal.
    for (Problem p : problems)
        if (name == QLatin1String(problem_name(p)))
            return p;
    qFatal("no problem named %s", qPrintable(name));
}

// The unit last accepted: an M4 running an older revision, unless a test says otherwise.
StatusRules::Unit unit(const QString& serial = "3276365C3436", const QString& revision = "1.3.0")
{
    // known_product keeps its default here. The cases that depend on it set it before they hand
    // the unit over.
    StatusRules::Unit u;
    u.serial = serial;
    u.product = "M4";
    u.revision = revision;
    return u;
}

StatusRules rules()
{
    // The product and the revision on offer. Against them the default unit's "1.3.0" is older and
    // "1.4.2" is a match.
    return StatusRules("M4", "1.4.2");
}

// The id without its common prefix, so that the tables read as the texts' names.
QString short_id(const StatusRules::Text& text)
{
    // Works on a copy because remove() changes the string in place. The anchor limits it to the
    // front: "status_devRev" becomes "devRev".
    QString id = text.id;
    return id.remove(QRegularExpression("^status_"));
}

// Runs a script of events: "a:SERIAL[/REVISION]" the flow accepts a unit, "e:STEP" it enters a step, "r:PROBLEM" the
// worker reports. Gives the text after each event but an accept, whose state follows at once.
QString run(StatusRules& r, const QString& script)
{
    QStringList seen;
    for (const QString& event : script.split(' ', Qt::SkipEmptyParts)) {
        // Drops the two characters of the prefix: "e:writing" leaves "writing", and "a:A/1.4.2"
        // leaves "A/1.4.2".
        const QString what = event.mid(2);
        if (event.startsWith("a:")) {
            // "A/1.4.2" gives serial A and revision 1.4.2. A bare "A" has no second part, so
            // value() falls back to "1.3.0".
            const QStringList parts = what.split('/');
            r.accept(unit(parts.at(0), parts.value(1, "1.3.0")));
            // Skips the append at the end of the loop, so a script's expected texts are fewer than
            // its events by the number of accepts.
            continue;
        }
        if (event.startsWith("e:"))
            r.enter(steps.at(what));
        else if (event.startsWith("r:"))
            r.report(problem_named(what));
        else
            qFatal("unknown event %s", qPrintable(event));
        seen << short_id(r.text());
    }
    return seen.join(' ');
}

// The highest place marker of a text.
int markers(const QString& text)
{
    // Takes the highest number, not the count of markers: "%2 of %1, %1" gives 2, and a text
    // without markers gives 0. Only one digit is read, so the helper holds for %1 to %9.
    int highest = 0;
    auto it = QRegularExpression("%(\\d)").globalMatch(text);
    while (it.hasNext())
        highest = qMax(highest, it.next().captured(1).toInt());
    return highest;
}

} // namespace

// The cases that need a StatusRules build a new one for each row or combination, as the text
// depends on the events before it and a held problem would otherwise leak into the next check.
class tst_StatusRules : public QObject
{
    Q_OBJECT

private slots:
    // Which text a step shows with a problem held when the flow enters it.
    void stepAndHeldProblem_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("problem");
        QTest::addColumn<QString>("text");

        // Columns as problems_and_texts; "*" is the problem's own text.
        const std::map<QString, QString> table{
            {"no_unit", "noDev * * * * * * * * * * * * * * * noDev noDev *"},
            {"upgradable", "devRev * * * * * * * * * * * * * * * devRev devRev *"},
            {"write_asked", "devRev devRev devRev devRev devRev devRev devRev devRev devRev devRev devRev devRev "
                            "devRev devRev devRev devRev devRev devRev devRev"},
            {"writing", "writing * * * * * * * * * * * * * * * * writing *"},
            {"restarting", "restarting * * * * * * * * * * * * * * * restarting restarting *"},
            {"verifying", "devConn * * * * * * * * * * * * * * * devConn devConn *"},
            {"matches", "devRev devRev devRev devRev devRev devRev devRev devRev devRev devRev devRev devRev devRev "
                        "devRev devRev devRev devRev devRev devRev"},
            {"differs", "verifyDiffers * * * * * * * * * * * * * * * verifyDiffers * *"},
            {"other_product",
             "otherProduct otherProduct otherProduct * * * * * * * * * * * * * otherProduct otherProduct *"},
            {"blank", "blankOTP blankOTP blankOTP * * * * * * * * * * * * * blankOTP blankOTP *"},
            {"finishing_write",
             "finishingWrite finishingWrite finishingWrite finishingWrite finishingWrite finishingWrite finishingWrite "
             "finishingWrite finishingWrite finishingWrite finishingWrite finishingWrite finishingWrite finishingWrite "
             "finishingWrite finishingWrite finishingWrite finishingWrite finishingWrite"},
            {"stopped", "stopped stopped stopped stopped stopped stopped stopped stopped stopped stopped stopped "
                        "stopped stopped stopped stopped stopped stopped stopped stopped"},
        };
        // A step without a row, or a row too many, stops the case here. The next check does the
        // same for the columns: each row needs 19 words, one for each problem, or the index below
        // would pair texts with the wrong problems.
        QCOMPARE(table.size(), steps.size());
        for (const auto& [step, row] : table) {
            const QStringList texts = row.split(' ');
            QCOMPARE(texts.size(), problems.size());
            // Adds 12 times 19, so 228 rows. In the row of writing the column of write_slow is "*"
            // and becomes "writeSlow", while in the row of no_unit the same column reads "noDev",
            // since a slow write is told only during the write. The first column is never "*",
            // because Problem::none has no text of its own.
            for (int i = 0; i < problems.size(); ++i)
                QTest::addRow("%s, %s", qPrintable(step), problem_name(problems[i]))
                    << step << int(problems[i]) << (texts[i] == "*" ? problems_and_texts[i].second : texts[i]);
        }
    }
    void stepAndHeldProblem()
    {
        QFETCH(QString, step);
        QFETCH(int, problem);
        QFETCH(QString, text);
        StatusRules r = rules();
        // The order is the point: the problem is reported before the step is entered, so the row
        // shows what the step does with a problem it finds. A unit is accepted even for no_unit,
        // so that each step starts from the same state.
        r.accept(unit());
        r.report(Problem(problem));
        r.enter(steps.at(step));
        QCOMPARE(short_id(r.text()), text);
    }

    void eachProblemHasItsText()
    {
        // Problem::none has to give an empty id, not the bare prefix. The others give the prefix
        // and their name, such as "status_busy".
        for (const auto& [problem, text] : problems_and_texts)
            QCOMPARE(StatusRules::problem_text_id(problem), text.isEmpty() ? QString() : "status_" + text);
    }

    // When a text goes, event by event.
    void whenATextGoes_data()
    {
        QTest::addColumn<QString>("script");
        // One word for each "e:" or "r:" event. The first row has 11 events, two of them accepts,
        // and so 9 texts.
        QTest::addColumn<QString>("texts");

        // The no_unit after restarting still reads "restarting", since a unit that is away during
        // its restart is expected. The last no_unit, after the match, reads "noDev".
        QTest::newRow("the road of an upgrade")
            << "e:no_unit a:A e:upgradable e:write_asked e:writing e:restarting e:no_unit a:A/1.4.2 e:verifying "
               "e:matches e:no_unit"
            << "noDev devRev devRev writing restarting restarting devConn devRev noDev";
        // The failure outlasts even differs, which would otherwise show its own text, because the
        // failed write explains the difference.
        QTest::newRow("a failed write stays through the verification of the unit read again")
            << "a:A e:upgradable e:write_asked e:writing r:write_failed e:restarting e:no_unit a:A/1.4.2 e:verifying "
               "e:differs"
            << "devRev devRev writing writeFailed writeFailed writeFailed writeFailed writeFailed";
        QTest::newRow("a failed write goes with the click")
            << "a:A e:upgradable e:write_asked e:writing r:write_failed e:restarting e:no_unit a:A e:upgradable "
               "e:write_asked"
            << "devRev devRev writing writeFailed writeFailed writeFailed writeFailed devRev";
        // Two things have to happen in order: the unit is read again, then it goes. The row
        // further down where the unit stays away shows that no_unit alone doesn't clear the
        // failure.
        QTest::newRow("a failed write goes with the unit read again")
            << "a:A e:upgradable e:write_asked e:writing r:write_failed e:restarting e:no_unit a:A e:upgradable "
               "e:no_unit"
            << "devRev devRev writing writeFailed writeFailed writeFailed writeFailed noDev";
        QTest::newRow("a failed write goes when the listing shows no unit after it was read again")
            << "a:A e:upgradable e:write_asked e:writing r:write_failed e:restarting e:no_unit a:A e:upgradable "
               "r:none"
            << "devRev devRev writing writeFailed writeFailed writeFailed writeFailed devRev";
        // The failure belongs to the serial it happened to. Unit A failed, so the text falls back
        // to "devRev" as soon as unit B is shown.
        QTest::newRow("a failed write is not told of another unit")
            << "a:A e:upgradable e:write_asked e:writing r:write_failed e:restarting e:no_unit a:B e:upgradable"
            << "devRev devRev writing writeFailed writeFailed writeFailed devRev";
        QTest::newRow("a failed write stays while the unit is away")
            << "a:A e:upgradable e:write_asked e:writing r:write_failed e:restarting e:no_unit e:no_unit"
            << "devRev devRev writing writeFailed writeFailed writeFailed writeFailed";
        // The failure is still told while the unit is being verified and gives way only at
        // matches.
        QTest::newRow("a failed write is not the outcome once the unit holds the firmware")
            << "a:A e:upgradable e:write_asked e:writing r:write_failed e:restarting e:no_unit a:A/1.4.2 e:verifying "
               "e:matches"
            << "devRev devRev writing writeFailed writeFailed writeFailed writeFailed devRev";
        // Unlike a failed write, this problem isn't tied to a serial: it is still told with unit B
        // in place of A, and goes when B does.
        QTest::newRow("nothing written: told of the unit now attached, until it goes")
            << "a:A e:upgradable e:write_asked r:not_written e:no_unit a:B e:upgradable e:no_unit"
            << "devRev devRev notWritten notWritten notWritten noDev";
        QTest::newRow("nothing written: until the click")
            << "a:A e:upgradable e:write_asked r:not_written e:no_unit a:B e:upgradable e:write_asked e:writing"
            << "devRev devRev notWritten notWritten notWritten devRev writing";
        QTest::newRow("nothing written: a unit of another product says what it is")
            << "a:A e:upgradable e:write_asked r:not_written e:no_unit a:B e:other_product"
            << "devRev devRev notWritten notWritten otherProduct";
        // The report comes after the step here, and the text still doesn't change. Nor does the
        // problem come up later: the final no_unit reads "noDev".
        QTest::newRow("nothing written, told once the unit of another product is judged")
            << "a:A e:upgradable e:write_asked e:no_unit a:B e:other_product r:not_written e:no_unit"
            << "devRev devRev noDev otherProduct otherProduct noDev";
        // Entering no_unit again doesn't clear the problem. It takes an accepted unit and the step
        // that follows.
        QTest::newRow("what is in the way of a read goes once a unit is read")
            << "e:no_unit r:access_denied e:no_unit a:A e:upgradable"
            << "noDev accessDenied accessDenied devRev";
        QTest::newRow("what is in the way of a read goes when the listing shows nothing")
            << "e:no_unit r:several_units r:none"
            << "noDev severalUnits noDev";
        QTest::newRow("the last problem is the one told") << "e:no_unit r:busy r:read_protected r:no_serial"
                                                          << "noDev busy readProtected noSerial";
        // The text of the restart is held through no_unit until a report comes. Here "r:none" ends
        // it, and in the next row a problem takes its place.
        QTest::newRow("the restart ends with the worker's word")
            << "a:A e:upgradable e:write_asked e:writing e:restarting e:no_unit r:none e:no_unit"
            << "devRev devRev writing restarting restarting noDev noDev";
        QTest::newRow("the restart ends with a read that fails")
            << "a:A e:upgradable e:write_asked e:writing e:restarting e:no_unit r:busy"
            << "devRev devRev writing restarting restarting busy";
        // From finishing_write on, neither the restart nor the failed write changes the text,
        // until the flow enters stopped. That one then holds against later steps and reports.
        QTest::newRow("a write stopped goes on to its end, then the tool is stopped")
            << "a:A e:upgradable e:write_asked e:writing e:finishing_write e:restarting r:write_failed e:no_unit "
               "e:stopped e:no_unit r:none"
            << "devRev devRev writing finishingWrite finishingWrite finishingWrite finishingWrite stopped stopped "
               "stopped";
        QTest::newRow("a stop without a write") << "a:A e:upgradable e:stopped r:several_units e:upgradable"
                                                << "devRev stopped stopped stopped";
        QTest::newRow("a unit that does not answer: until a unit is read")
            << "e:no_unit r:not_answering e:no_unit a:A e:upgradable"
            << "noDev notAnswering notAnswering devRev";
        // Here no_unit leaves the problem standing, and only the report that nothing is in the way
        // clears it.
        QTest::newRow("a unit that does not answer: until the listing shows none")
            << "a:A e:upgradable r:not_answering e:no_unit r:none"
            << "devRev notAnswering notAnswering noDev";
        // The report has no effect on the text during verifying, but it is kept and comes out at
        // differs, in place of "verifyDiffers".
        QTest::newRow("a read-back that did not happen is told in place of a difference, until the click")
            << "a:A/1.4.2 e:verifying r:not_read_back e:differs e:write_asked"
            << "devConn devConn notReadBack devRev";
        // The exception to the rows where "r:none" clears a problem: this one survives it and goes
        // only with no_unit.
        QTest::newRow("a read-back that did not happen: still so once the listing shows no unit")
            << "a:A/1.4.2 e:verifying r:not_read_back e:differs r:none e:no_unit"
            << "devConn devConn notReadBack notReadBack noDev";
        // The problem must not outlive its verification. After the unit has gone and come back,
        // the same step reads "verifyDiffers" again.
        QTest::newRow("a read-back that did not happen is no verdict on the next verification")
            << "a:A/1.4.2 e:verifying r:not_read_back e:differs e:no_unit a:A/1.4.2 e:verifying e:differs"
            << "devConn devConn notReadBack noDev devConn verifyDiffers";
        // The accept adds no text, so the change shows at verifying, the first step after the
        // written unit is read.
        QTest::newRow("several units after a write: until the written one is read alone")
            << "a:A e:upgradable e:write_asked e:writing e:restarting e:no_unit r:several_after_write a:A/1.4.2 "
               "e:verifying"
            << "devRev devRev writing restarting restarting severalAfterWrite devConn";
        // Entering restarting ends it, as the write is over by then. The problem doesn't come back
        // at no_unit.
        QTest::newRow("a slow write: told while it lasts")
            << "a:A e:upgradable e:write_asked e:writing r:write_slow e:restarting e:no_unit"
            << "devRev devRev writing writeSlow restarting restarting";
        QTest::newRow("a slow write that fails")
            << "a:A e:upgradable e:write_asked e:writing r:write_slow r:write_failed e:restarting e:no_unit"
            << "devRev devRev writing writeSlow writeFailed writeFailed writeFailed";
        // The text of a requested stop ranks above the slow write, so the report leaves it as it
        // is.
        QTest::newRow("a slow write after a stop request finishes as such")
            << "a:A e:upgradable e:write_asked e:writing e:finishing_write r:write_slow e:restarting"
            << "devRev devRev writing finishingWrite finishingWrite finishingWrite";
    }
    void whenATextGoes()
    {
        QFETCH(QString, script);
        QFETCH(QString, texts);
        StatusRules r = rules();
        QCOMPARE(run(r, script), texts);
    }

    void aHelperThatFailedAtStartIsToldUntilAUnitIsRead()
    {
        // The third argument is a problem held from the start, without any report. Repeating
        // no_unit doesn't clear it, but reading a unit does.
        StatusRules r("M4", "1.4.2", Problem::helper_fails);
        QCOMPARE(run(r, "e:no_unit e:no_unit a:A e:upgradable"), QStringLiteral("helperFails helperFails devRev"));
        // Needs its own object, since the first one has already dropped the problem. Here "r:none"
        // is what clears it.
        StatusRules listed("M4", "1.4.2", Problem::helper_fails);
        QCOMPARE(run(listed, "e:no_unit r:none"), QStringLiteral("helperFails noDev"));
    }

    // What the window says of the revision a unit runs, offered the write, and of a unit of another product.
    void whatTheUnitRuns_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<bool>("knownProduct");
        QTest::addColumn<QString>("id");
        // The values in the order of the text's place markers. "status_devRev" takes the product
        // and then the unit's revision, "status_newerRevision" the unit's revision and then the
        // one on offer.
        QTest::addColumn<QStringList>("args");

        QTest::newRow("older") << "upgradable"
                               << "1.3.0" << true << "status_devRev" << QStringList{"M4", "1.3.0"};
        // A missing part doesn't make the revision unreadable: "1.4" ranks below "1.4.2" and gets
        // the text of an older one.
        QTest::newRow("older by a missing part") << "upgradable"
                                                 << "1.4" << true << "status_devRev" << QStringList{"M4", "1.4"};
        QTest::newRow("newer") << "upgradable"
                               << "2.0.0" << true << "status_newerRevision" << QStringList{"2.0.0", "1.4.2"};
        // The first difference decides: 5 is above 4, so the lower third part, 0 against 2, no
        // longer counts.
        QTest::newRow("newer by its second part")
            << "upgradable"
            << "1.5.0" << true << "status_newerRevision" << QStringList{"1.5.0", "1.4.2"};
        // Compared as text, "1.4.10" would come before "1.4.2". Part by part, 10 is above 2.
        QTest::newRow("newer as a number, not as a text")
            << "upgradable"
            << "1.4.10" << true << "status_newerRevision" << QStringList{"1.4.10", "1.4.2"};
        // The suffix can't be ranked as a number, so the text calls the revision neither older nor
        // newer and gives both.
        QTest::newRow("not a number") << "upgradable"
                                      << "1.4.2-rc1" << true << "status_otherRevision"
                                      << QStringList{"1.4.2-rc1", "1.4.2"};
        // The extra zero leaves the number equal, yet the strings differ, so this counts neither
        // as a match nor as newer.
        QTest::newRow("the same number, another text")
            << "upgradable"
            << "1.4.2.0" << true << "status_otherRevision" << QStringList{"1.4.2.0", "1.4.2"};
        // An empty revision stands for one that isn't known, which leaves only the product to
        // tell.
        QTest::newRow("unknown") << "upgradable"
                                 << "" << true << "status_devRevUnknown" << QStringList{"M4"};
        QTest::newRow("matches") << "matches"
                                 << "1.4.2" << true << "status_devRev" << QStringList{"M4", "1.4.2"};
        QTest::newRow("newer, after the click")
            << "write_asked"
            << "2.0.0" << true << "status_newerRevision" << QStringList{"2.0.0", "1.4.2"};
        QTest::newRow("verifying") << "verifying"
                                   << "1.4.2" << true << "status_devConn" << QStringList{"M4"};
        // a unit without product identity has no model name to tell (the service key writes it all the same)
        QTest::newRow("no product identity, after the click")
            << "write_asked"
            << "" << false << "status_unidentifiedUnit" << QStringList();
        // Without product identity the revision plays no part: "1.4.2" matches the one on offer,
        // and the text still takes no values.
        QTest::newRow("no product identity, verifying")
            << "verifying"
            << "1.4.2" << false << "status_unidentifiedUnit" << QStringList();
        QTest::newRow("another product") << "other_product"
                                         << "2.0.0" << true << "status_otherProduct" << QStringList{"Stu-40", "M4"};
        // The unit's product string isn't passed on here. The only value is the product that the
        // rules expect.
        QTest::newRow("a product of no known type") << "other_product"
                                                    << "2.0.0" << false << "status_unknownProduct" << QStringList{"M4"};
    }
    void whatTheUnitRuns()
    {
        QFETCH(QString, step);
        QFETCH(QString, revision);
        QFETCH(bool, knownProduct);
        QFETCH(QString, id);
        QFETCH(QStringList, args);
        StatusRules r = rules();
        StatusRules::Unit u = unit("A", revision);
        // Only these rows change the product. The rows without product identity keep "M4", which
        // shows that known_product decides there and not the string.
        if (step == "other_product")
            u.product = knownProduct ? "Stu-40" : "N/A";
        u.known_product = knownProduct;
        r.accept(u);
        r.enter(steps.at(step));
        QCOMPARE(r.text().id, id);
        QCOMPARE(r.text().args, args);
    }

    // Every text the rules can give is in the shipped layout file, with the place markers its values fill.
    void everyTextIsShipped()
    {
        const Settings::GUI shipped = Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"));
        // Gathers the ids over all combinations: 12 steps, 19 problems, 4 revisions and 2 values
        // of known_product, so 1824 in all. The revisions stand for older, newer, not a number and
        // unknown.
        QSet<QString> seen;
        for (const auto& [name, step] : steps)
            for (Problem problem : problems)
                for (const char* revision : {"1.3.0", "2.0.0", "x", ""})
                    for (bool known : {true, false}) {
                        StatusRules r = rules();
                        StatusRules::Unit u = unit("A", revision);
                        u.known_product = known;
                        r.accept(u);
                        r.report(problem);
                        r.enter(step);
                        const StatusRules::Text text = r.text();
                        const Settings::LabelData* entry = shipped.label(text.id);
                        // The pointer is tested first, so an id without an entry fails with its
                        // name as the message instead of being read through null.
                        QVERIFY2(entry && !entry->text.isEmpty(), qPrintable(text.id));
                        // A text with two values has to go up to %2. A lower marker would leave a
                        // value unused, and a higher one would stay in the text unfilled.
                        QCOMPARE(markers(entry->text), text.args.size());
                        seen << text.id;
                    }
        // and the rules name every text they give, so that a layout without one of them is refused
        const QStringList ids = StatusRules::text_ids();
        // Works both ways: it fails for a text given but not listed, and for one listed that no
        // combination gives.
        QCOMPARE(seen, QSet<QString>(ids.begin(), ids.end()));
        // The set above hides repeats, so an id listed twice shows up only in the count.
        QCOMPARE(ids.size(), seen.size());
        QCOMPARE(Settings::layout_fault(
                     QString::fromUtf8(file_io::read_file(QStringLiteral(":resources/settings_GUI.json"))), ids),
                 QString());
    }

    // A layout without one of the texts, or with an empty one, is refused; the first entry of an id is the one
    // looked up.
    void aLayoutWithoutAStatusTextIsRefused()
    {
        const QByteArray shipped = file_io::read_file(QStringLiteral(":resources/settings_GUI.json"));
        for (const QString& id : StatusRules::text_ids()) {
            const QJsonObject top = QJsonDocument::fromJson(shipped).object();
            QJsonArray labels = top.value("labels").toArray();
            // Three variants for each id: the entry taken out, the entry with an empty text, and
            // an empty entry placed before the full one.
            QJsonArray without;
            QJsonArray emptied;
            QJsonArray shadowed;
            for (const QJsonValue label : labels) {
                if (label.toObject().value("id").toString() != id) {
                    without << label;
                    emptied << label;
                    shadowed << label;
                    continue;
                }
                // Only the text is emptied. The id stays, so the entry is still found and the
                // fault has to be the empty text.
                QJsonObject empty = label.toObject();
                empty.insert("text", "");
                emptied << empty;
                // The order matters: with the full entry first, the lookup would find a good text
                // and there would be nothing to refuse.
                shadowed << empty << label;
            }
            // Changes a copy of the top object, so the variants differ from the shipped layout in
            // nothing but their labels.
            auto layout = [&top](const QJsonArray& with) {
                QJsonObject changed = top;
                changed.insert("labels", with);
                return QString::fromUtf8(QJsonDocument(changed).toJson());
            };
            // The control: the unchanged labels go through the same rebuilding and have to pass,
            // so the faults below come from the changed entry alone.
            QCOMPARE(Settings::layout_fault(layout(labels), StatusRules::text_ids()), QString());
            QCOMPARE(Settings::layout_fault(layout(without), StatusRules::text_ids()), "has no " + id + " entry");
            QCOMPARE(Settings::layout_fault(layout(emptied), StatusRules::text_ids()), "has an empty " + id + " text");
            // The full entry behind the empty one must not rescue the layout, and the fault is
            // worded as for a single empty entry.
            QCOMPARE(Settings::layout_fault(layout(shadowed), StatusRules::text_ids()), "has an empty " + id + " text");
        }
    }
};

QTEST_GUILESS_MAIN(tst_StatusRules)
#include "tst_status_rules.moc"
