// quorvel-upgrade-cli over the virtual unit, up to eight units at once: what it writes, what it leaves alone, what it
// tells of each, and how it ends.
#include "cli_run.h"

#include <QtTest>

namespace {

// Runs the command-line tool as a process of its own against virtual units and checks its JSON
// records, its exit code and the flash it leaves behind. A test plugs units into the bus of a
// CliRun, then either runs the tool to its end with run(), or starts it with start() and steers it
// with waitFor(), signal() and clearFault() until finish(). Results are looked up by serial, flash
// contents by unit name. A write that is held stays held until the test clears the fault, so that
// has to happen before finish() can succeed.
const QString A = QStringLiteral("3A0000000001");
const QString B = QStringLiteral("3A0000000002");
const QString C = QStringLiteral("3A0000000003");
const QString D = QStringLiteral("3A0000000004");

// Leaves all but name and serial at the defaults of VirtualBus::Unit. The tests count on these
// being an older firmware of the right product: list gives such a unit the revision 1.3.0 and the
// action "upgrade".
VirtualBus::Unit upgradable(const QString& name, const QString& serial)
{
    VirtualBus::Unit u;
    u.name = name;
    u.serial = serial;
    return u;
}

// Differs from upgradable() in the firmware alone, so verify passes on it and upgrade finds
// nothing to write.
VirtualBus::Unit upToDate(const QString& name, const QString& serial)
{
    VirtualBus::Unit u = upgradable(name, serial);
    u.embedded_firmware = true;
    return u;
}

// Works on its own copy of the unit, so it can wrap a builder inside an initializer list. It
// replaces the faults instead of adding to them: of two nested calls the outer one wins. An entry
// is a name or name=value, as in hold-download=4, while clearFault() takes the name alone.
VirtualBus::Unit withFaults(VirtualBus::Unit u, const QStringList& faults)
{
    u.faults = faults;
    return u;
}

VirtualBus::Unit otherProduct(const QString& name, const QString& serial)
{
    VirtualBus::Unit u = upgradable(name, serial);
    // Both types are set, so that the OTP block and the firmware agree on the other product.
    u.otp_type = u.fw_type = QStringLiteral("MRBL");
    u.fw_revision = QStringLiteral("2.0.1");
    return u;
}

// The flash holds the firmware the tool carries, from its first byte.
bool holdsImage(const CliRun& run, const QString& name)
{
    const QByteArray image = VirtualBus::embeddedFirmware();
    // An empty image would be the start of any flash and pass for nothing, so it counts as not
    // held. A flash shorter than the image fails too, as left() then returns fewer bytes.
    return !image.isEmpty() && run.bus.flash(name).left(image.size()) == image;
}

bool isResult(const QJsonObject& r, const QString& serial)
{
    // The event has to match as well as the serial, because step records carry the serial too.
    return r.value("event").toString() == "result" && r.value("serial").toString() == serial;
}

// Every line of the output is a JSON object with an event.
void verifyJsonLines(const CliRun& run)
{
    // A failure here returns from this helper, not from the test that called it. Output without
    // any record passes, so the callers also look at the summary, the outcomes or the listed
    // units.
    for (const QJsonObject& r : run.records())
        QVERIFY2(!r.value("event").toString().isEmpty() && r.value("event").toString() != "not JSON",
                 qPrintable(run.output));
}

} // namespace

// Needed for the units column of exitCodes_data(); Qt handles the QList around the type by itself.
Q_DECLARE_METATYPE(VirtualBus::Unit)

class tst_CliUnits : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the slots in this order, but each builds its own CliRun and bus, so none
    // depends on another.
    void eightUnitsUpgradedAndVerified();
    void eachFaultToldTheOthersDone();
    void aHeldWriteDoesNotHoldTheOthers();
    void onlyTheNamedUnitsAreWritten();
    void listTellsWhatAnUpgradeWouldDo();
    void verifyWritesNothing();
    void unitsThatCannotBeOpenedAreToldEach();
    // Qt Test pairs this with exitCodes() by the _data suffix and calls that slot once for each
    // row.
    void exitCodes_data();
    void exitCodes();
    void stopLetsTheWritesFinish();
    void stationJudgesEachUnitPluggedIn();
    void aStoppedStationStartsNothingNew();
    void aStopCutsAReadBackShort();
    void aStopEndsAListing();
};

void tst_CliUnits::eightUnitsUpgradedAndVerified()
{
    CliRun run;
    QList<VirtualBus::Unit> units;
    // The number is appended to a fixed prefix, so 8 gives 3B0000000008, as long as the serials
    // above; from 10 on they would be a digit longer.
    for (int i = 1; i <= 8; ++i)
        units << upgradable(QStringLiteral("unit-%1").arg(i), QStringLiteral("3B000000000%1").arg(i));
    QVERIFY(run.bus.plugTogether(units));

    QVERIFY2(run.run({"upgrade", "--all", "--json"}), qPrintable(run.error));
    verifyJsonLines(run);
    QCOMPARE(run.exitCode(), 0);
    for (const VirtualBus::Unit& u : units) {
        QCOMPARE(run.outcome(u.serial), QStringLiteral("upgraded"));
        // Compared as a whole list, so a step that is missing, repeated or out of order fails.
        QCOMPARE(run.steps(u.serial), (QStringList{"reading", "writing", "restarting", "verifying"}));
        QVERIFY2(holdsImage(run, u.name), qPrintable(u.name));
    }
    QCOMPARE(run.summary().value("upgraded").toInt(), 8);
    QCOMPARE(run.summary().value("exit_code").toInt(), 0);
    // A run keeps the files it reads from the units in a working directory, which must be gone
    // once the tool has ended.
    QVERIFY(run.workingDirectories().isEmpty());
}

// Puts two good units beside units that fail or must be refused, all in one run, to show that
// trouble with one does not spoil another. Two upgrades do not outweigh the rest: the exit code is
// 1.
void tst_CliUnits::eachFaultToldTheOthersDone()
{
    CliRun run;
    const QList<VirtualBus::Unit> units = {
        upgradable("unit-1", A),
        upgradable("unit-2", B),
        withFaults(upgradable("unit-3", C), {"fault-download-error=3 6"}),
        // unplugged after ten blocks of its write, back with a partly written flash
        withFaults(upgradable("unit-4", D), {"fault-vanish-download=10"}),
        otherProduct("unit-5", "3A0000000005"),
        withFaults(upgradable("unit-6", "3A0000000006"), {"read-protected"}),
        // two units with one serial: neither is used
        upgradable("unit-7a", "3A0000000007"),
        upgradable("unit-7b", "3A0000000007"),
    };
    QVERIFY(run.bus.plugTogether(units));
    // Copied before the run, as the refused units are compared with it byte for byte afterwards.
    QMap<QString, QByteArray> before;
    for (const VirtualBus::Unit& u : units)
        before[u.name] = run.bus.flash(u.name);

    QStringList arguments{"upgrade", "--json"};
    // The serial shared by unit-7a and unit-7b is thereby named twice; the tool must still give
    // two results for it, not four.
    for (const VirtualBus::Unit& u : units)
        arguments << "--serial" << u.serial;
    QVERIFY2(run.run(arguments), qPrintable(run.error));
    verifyJsonLines(run);
    QCOMPARE(run.exitCode(), 1);

    QCOMPARE(run.outcome(A), QStringLiteral("upgraded"));
    QCOMPARE(run.outcome(B), QStringLiteral("upgraded"));
    QVERIFY(holdsImage(run, "unit-1"));
    QVERIFY(holdsImage(run, "unit-2"));
    QCOMPARE(run.outcome(C), QStringLiteral("failed"));
    QCOMPARE(run.outcome(D), QStringLiteral("failed"));
    // A write that failed may have changed part of the flash, so the test asks that the image is
    // not whole, not that the flash is untouched.
    QVERIFY(!holdsImage(run, "unit-3"));
    QVERIFY(!holdsImage(run, "unit-4"));
    QCOMPARE(run.outcome("3A0000000005"), QStringLiteral("refused"));
    QCOMPARE(run.outcome("3A0000000006"), QStringLiteral("refused"));
    // The text has to give the reason, so that a refusal on other grounds does not pass for this
    // one.
    QVERIFY(run.records("result", "3A0000000006").front().value("text").toString().contains("read-protected"));
    // both units of the serial are told, each at its device number
    const QList<QJsonObject> twins = run.records("result", "3A0000000007");
    QCOMPARE(twins.size(), 2);
    // A missing number reads as 0 for both and fails here as well.
    QVERIFY(twins[0].value("devnum").toInt() != twins[1].value("devnum").toInt());
    for (const QJsonObject& twin : twins)
        QCOMPARE(twin.value("outcome").toString(), QStringLiteral("refused"));
    for (const char* untouched : {"unit-5", "unit-6", "unit-7a", "unit-7b"})
        QVERIFY2(run.bus.flash(untouched) == before[untouched], untouched);
    // no unit that was refused was ever at work
    for (const char* serial : {"3A0000000005", "3A0000000006", "3A0000000007"})
        QVERIFY(!run.steps(serial).contains("writing"));

    const QJsonObject summary = run.summary();
    QCOMPARE(summary.value("upgraded").toInt(), 2);
    QCOMPARE(summary.value("failed").toInt(), 2);
    // The twins count as two: units 5, 6, 7a and 7b.
    QCOMPARE(summary.value("refused").toInt(), 4);
}

// Shows that the units are worked on side by side. Were they taken in turn, the held unit-1 would
// keep those behind it from ever giving a result.
void tst_CliUnits::aHeldWriteDoesNotHoldTheOthers()
{
    CliRun run;
    // the write of unit-1 waits after its first blocks until the test lets it go on
    QVERIFY(run.bus.plugTogether(
        {withFaults(upgradable("unit-1", A), {"hold-download=4"}), upgradable("unit-2", B), upgradable("unit-3", C)}));
    // A request to end does not break off a write, so a tool asked to end while the test has not
    // released the hold yet needs this to get its write done.
    run.when_asked_to_end = [&run] { run.bus.clearFault("unit-1", "hold-download"); };
    // start() returns while the tool is at work, which the checks before finish() need.
    run.start({"upgrade", "--all", "--json"});
    QVERIFY2(run.waitFor([](const QJsonObject& r) { return isResult(r, B); }), qPrintable(run.error));
    QVERIFY2(run.waitFor([](const QJsonObject& r) { return isResult(r, C); }), qPrintable(run.error));
    // the others are done while the held write still runs
    QCOMPARE(run.records("result", A).size(), 0);
    QVERIFY(run.steps(A).contains("writing"));
    QCOMPARE(run.process.state(), QProcess::Running);
    // each unit read into files of its own, none into the names of the window's one unit
    const QStringList directories = run.workingDirectories();
    // Looked at while the tool runs, since the directory goes when it ends. All units of a run
    // share the one directory, so the file names must tell them apart.
    QCOMPARE(directories.size(), 1);
    const QStringList files = QDir(run.tmp.filePath("tmp/" + directories.front())).entryList({"uploaded_*"});
    // The number after "OTP-" sets the units apart: three plugged in, three files. Under one
    // common name, units read at the same time would overwrite each other's files.
    QCOMPARE(files.filter(QRegularExpression("^uploaded_OTP-\\d+\\.bin$")).size(), 3);
    QVERIFY2(!files.contains("uploaded_OTP.bin") && !files.contains("uploaded_FW_info.bin"),
             qPrintable(files.join(' ')));

    run.bus.clearFault("unit-1", "hold-download");
    QVERIFY2(run.finish(), qPrintable(run.error));
    QCOMPARE(run.exitCode(), 0);
    for (const QString& serial : {A, B, C})
        QCOMPARE(run.outcome(serial), QStringLiteral("upgraded"));
    QVERIFY(holdsImage(run, "unit-1"));
}

void tst_CliUnits::onlyTheNamedUnitsAreWritten()
{
    CliRun run;
    QVERIFY(run.bus.plugTogether(
        {upgradable("unit-1", A), upgradable("unit-2", B), upgradable("unit-3", C), upgradable("unit-4", D)}));
    // unit-2 and unit-4 are the ones not named below; their flash must come out unchanged.
    const QByteArray b = run.bus.flash("unit-2");
    const QByteArray d = run.bus.flash("unit-4");
    // a serial as a user types it: the case of its letters does not matter
    QVERIFY2(run.run({"upgrade", "--serial", A, "--serial", C.toLower(), "--json"}), qPrintable(run.error));
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.outcome(A), QStringLiteral("upgraded"));
    QCOMPARE(run.outcome(C), QStringLiteral("upgraded"));
    QVERIFY(holdsImage(run, "unit-1"));
    QVERIFY(holdsImage(run, "unit-3"));
    QCOMPARE(run.bus.flash("unit-2"), b);
    QCOMPARE(run.bus.flash("unit-4"), d);
    // Reading is a step too, so no step at all means that the tool does not even report reading a
    // unit it was not given.
    QVERIFY(run.records("step", B).isEmpty() && run.records("result", B).isEmpty());
    QVERIFY(run.records("step", D).isEmpty() && run.records("result", D).isEmpty());
}

// Covers six different actions in one listing and then compares every flash, since a listing must
// not write. A second run checks the plain text form.
void tst_CliUnits::listTellsWhatAnUpgradeWouldDo()
{
    CliRun run;
    VirtualBus::Unit blank = upgradable("unit-4", D);
    // Without an identity in its OTP block the unit is told as "no-identity", although its
    // firmware is the same as that of unit-1.
    blank.otp_type = QStringLiteral("blank");
    const QList<VirtualBus::Unit> units = {upgradable("unit-1", A),
                                           upToDate("unit-2", B),
                                           otherProduct("unit-3", C),
                                           blank,
                                           withFaults(upgradable("unit-5", "3A0000000005"), {"read-protected"}),
                                           upgradable("unit-6a", "3A0000000006"),
                                           upgradable("unit-6b", "3A0000000006")};
    QVERIFY(run.bus.plugTogether(units));
    QMap<QString, QByteArray> before;
    for (const VirtualBus::Unit& u : units)
        before[u.name] = run.bus.flash(u.name);

    QVERIFY2(run.run({"list", "--json"}), qPrintable(run.error));
    verifyJsonLines(run);
    QCOMPARE(run.exitCode(), 0);
    // Keyed by serial, so the later twin overwrites the earlier one here; the two are checked
    // apart from the map further down.
    QMap<QString, QString> actions;
    for (const QJsonObject& r : run.records("unit")) {
        actions[r.value("serial").toString()] = r.value("action").toString();
        // A missing number reads as 0 and fails this, as -1 would.
        QVERIFY(r.value("devnum").toInt() >= 1);
    }
    QCOMPARE(actions.value(A), QStringLiteral("upgrade"));
    QCOMPARE(actions.value(B), QStringLiteral("current"));
    QCOMPARE(actions.value(C), QStringLiteral("other-product"));
    QCOMPARE(actions.value(D), QStringLiteral("no-identity"));
    QCOMPARE(actions.value("3A0000000005"), QStringLiteral("read-protected"));
    // both units of one serial, each at its device number
    const QList<QJsonObject> twins = run.records("unit", "3A0000000006");
    QCOMPARE(twins.size(), 2);
    QVERIFY(twins[0].value("devnum").toInt() != twins[1].value("devnum").toInt());
    for (const QJsonObject& twin : twins)
        QCOMPARE(twin.value("action").toString(), QStringLiteral("duplicate-serial"));
    const QJsonObject first = run.records("unit", A).value(0);
    QCOMPARE(first.value("revision").toString(), QStringLiteral("1.3.0"));
    QVERIFY(!first.value("product").toString().isEmpty());
    for (const VirtualBus::Unit& u : units)
        QCOMPARE(run.bus.flash(u.name), before[u.name]);

    // Without --json, and not on a terminal: a plain line per unit, no control character
    CliRun plain;
    QVERIFY(plain.bus.plugTogether({upgradable("unit-1", A), upToDate("unit-2", B)}));
    QVERIFY2(plain.run({"list"}), qPrintable(plain.error));
    QCOMPARE(plain.exitCode(), 0);
    const QStringList lines = plain.output.split('\n', Qt::SkipEmptyParts);
    // Two units give three lines. The first two are the units in the order of their plugging in;
    // the third belongs to no unit and is just counted.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith(A) && lines[0].contains("upgrade to"));
    QVERIFY(lines[1].startsWith(B) && lines[1].contains("already current"));
    // Escape (0x1B) and carriage return (0x0D), the means of colours and of redrawing a line, lie
    // below 0x20 and would fail.
    for (const QChar c : plain.output)
        QVERIFY2(c == '\n' || c.unicode() >= 0x20, qPrintable(plain.output));
}

// unit-2 fails for its older firmware. unit-3 holds the right firmware but is read back wrong, so
// its failure shows that verify judges by the bytes it reads and not by the revision.
void tst_CliUnits::verifyWritesNothing()
{
    CliRun run;
    QVERIFY(run.bus.plugTogether(
        {upToDate("unit-1", A), upgradable("unit-2", B), withFaults(upToDate("unit-3", C), {"fault-readback=4096"})}));
    QMap<QString, QByteArray> before;
    for (const char* name : {"unit-1", "unit-2", "unit-3"})
        before[name] = run.bus.flash(name);
    QVERIFY2(run.run({"verify", "--all", "--json"}), qPrintable(run.error));
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(run.outcome(A), QStringLiteral("verified"));
    QCOMPARE(run.outcome(B), QStringLiteral("failed"));
    QCOMPARE(run.outcome(C), QStringLiteral("failed"));
    for (const char* name : {"unit-1", "unit-2", "unit-3"})
        QCOMPARE(run.bus.flash(name), before[name]);
    for (const QString& serial : {A, B, C})
        QVERIFY(!run.steps(serial).contains("writing"));

    // With unit-1 alone named, the older firmware of unit-2 is not looked at and no longer turns
    // the exit code to 1.
    CliRun one;
    QVERIFY(one.bus.plugTogether({upToDate("unit-1", A), upgradable("unit-2", B)}));
    QVERIFY2(one.run({"verify", "--serial", A, "--json"}), qPrintable(one.error));
    QCOMPARE(one.exitCode(), 0);
    QCOMPARE(one.outcome(A), QStringLiteral("verified"));
    QVERIFY(one.records("result", B).isEmpty());
}

// A unit that cannot be opened gives no serial, so its records are found by the empty serial and
// told apart, where possible, by device number.
void tst_CliUnits::unitsThatCannotBeOpenedAreToldEach()
{
    const QList<VirtualBus::Unit> units = {
        upgradable("unit-1", A), withFaults(upgradable("unit-2", B), {"fault-access-denied"}),
        withFaults(upgradable("unit-3", C), {"fault-access-denied"}),
        // libusb cannot open it at all (on Linux: the answer for a unit without a driver on Windows)
        withFaults(upgradable("unit-4", D), {"fault-no-driver"})};
    // The listing names them by their device numbers where dfu-util prints them (0.9 prints none)
    auto verifyEachTold = [](const QList<QJsonObject>& told, const QString& outcome_key) {
        // Counts the values under the given key, "action" for list and "outcome" for upgrade, and
        // gathers the device numbers in a set. Three records with three numbers give a set of
        // three; three records that all say -1 give a set of one.
        QMap<QString, int> kinds;
        QSet<int> devnums;
        for (const QJsonObject& r : told) {
            ++kinds[r.value(outcome_key).toString()];
            devnums.insert(r.value("devnum").toInt());
        }
        return qMakePair(kinds, devnums);
    };

    CliRun list;
    QVERIFY(list.bus.plugTogether(units));
    QVERIFY2(list.run({"list", "--json"}), qPrintable(list.error));
    QList<QJsonObject> unopened;
    for (const QJsonObject& r : list.records("unit"))
        if (r.value("serial").toString().isEmpty())
            unopened << r;
    const auto listed = verifyEachTold(unopened, "action");
    QCOMPARE(unopened.size(), 3);
    // Tells by the output itself what kind of dfu-util ran: three different numbers mean that it
    // names the units, and then the reasons must be right as well.
    if (listed.second.size() == 3) {
        QCOMPARE(listed.first.value("access-denied"), 2);
        QCOMPARE(listed.first.value("open-fails"), 1);
    } else {
        // dfu-util 0.9 names neither the number nor the reason: three units refused access
        QCOMPARE(listed.second, QSet<int>{-1});
        QCOMPARE(listed.first.value("access-denied"), 3);
    }
    QCOMPARE(list.records("unit", A).value(0).value("action").toString(), QStringLiteral("upgrade"));

    CliRun upgrade;
    QVERIFY(upgrade.bus.plugTogether(units));
    QVERIFY2(upgrade.run({"upgrade", "--all", "--json"}), qPrintable(upgrade.error));
    QCOMPARE(upgrade.exitCode(), 1);
    QCOMPARE(upgrade.outcome(A), QStringLiteral("upgraded"));
    const auto refused = verifyEachTold(upgrade.records("result", ""), "outcome");
    // Only the count is checked here, as it is the same whether or not dfu-util gives numbers and
    // reasons.
    QCOMPARE(refused.first.value("refused"), 3);
    QVERIFY(upgrade.records("result", "").value(0).value("text").toString().contains("cannot be opened"));
    for (const char* name : {"unit-2", "unit-3", "unit-4"})
        QVERIFY(!holdsImage(upgrade, name));
}

void tst_CliUnits::exitCodes_data()
{
    // Names and types here must match the QFETCH calls in exitCodes(), and each row must give its
    // values in this order.
    QTest::addColumn<QList<VirtualBus::Unit>>("units");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    const QList<VirtualBus::Unit> none;
    QTest::newRow("list, no unit attached") << none << QStringList{"list"} << 3;
    QTest::newRow("upgrade --all, no unit attached") << none << QStringList{"upgrade", "--all"} << 3;
    // With nothing attached at all the code is 3 even for a named unit. In the last row the
    // missing unit is named beside one that is attached, and the code is 1.
    QTest::newRow("upgrade of a unit not attached") << none << QStringList{"upgrade", "--serial", A} << 3;
    // Under --all, units that need nothing or are of another product leave no work, which gives 3.
    // The same units named by serial are answered for themselves: 0 when current, 1 for another
    // product.
    QTest::newRow("upgrade --all, every unit current")
        << QList<VirtualBus::Unit>{upToDate("unit-1", A), upToDate("unit-2", B)} << QStringList{"upgrade", "--all"}
        << 3;
    QTest::newRow("upgrade --all, only another product")
        << QList<VirtualBus::Unit>{otherProduct("unit-1", A)} << QStringList{"upgrade", "--all"} << 3;
    QTest::newRow("a named unit already current")
        << QList<VirtualBus::Unit>{upToDate("unit-1", A)} << QStringList{"upgrade", "--serial", A} << 0;
    QTest::newRow("a named unit of another product")
        << QList<VirtualBus::Unit>{otherProduct("unit-1", A)} << QStringList{"upgrade", "--serial", A} << 1;
    QTest::newRow("one named unit attached, one not")
        << QList<VirtualBus::Unit>{upToDate("unit-1", A)} << QStringList{"upgrade", "--serial", A, "--serial", B} << 1;
}

void tst_CliUnits::exitCodes()
{
    QFETCH(QList<VirtualBus::Unit>, units);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);

    CliRun run;
    if (!units.isEmpty())
        QVERIFY(run.bus.plugTogether(units));
    // Added to this call's own copy of the row. It makes the tool write the summary record whose
    // exit_code is compared with the real one.
    QVERIFY2(run.run(arguments << "--json"), qPrintable(run.error));
    verifyJsonLines(run);
    QCOMPARE(run.exitCode(), exitCode);
    QCOMPARE(run.summary().value("exit_code").toInt(), exitCode);
    QVERIFY(run.workingDirectories().isEmpty());
}

// Interrupts the tool twice while three writes are held part-way. The writes must still run to
// their end, and the run must then count as stopped.
void tst_CliUnits::stopLetsTheWritesFinish()
{
    CliRun run;
    QList<VirtualBus::Unit> units;
    for (int i = 1; i <= 3; ++i)
        units << withFaults(upgradable(QStringLiteral("unit-%1").arg(i), QStringLiteral("3C000000000%1").arg(i)),
                            {"hold-download=8"});
    QVERIFY(run.bus.plugTogether(units));
    auto letGo = [&run, &units] {
        for (const VirtualBus::Unit& u : units)
            run.bus.clearFault(u.name, "hold-download");
    };
    run.when_asked_to_end = letGo;
    run.start({"upgrade", "--all", "--json"});
    // Each write has started and is held part-way
    for (const VirtualBus::Unit& u : units) {
        const QString serial = u.serial;
        QVERIFY2(run.waitFor([serial](const QJsonObject& r) {
            return r.value("serial").toString() == serial && r.value("step").toString() == "writing";
        }),
                 qPrintable(run.error));
    }
    // Sent once all three writes have begun; an earlier signal could find fewer, and the wait for
    // a count of 3 would fail.
    run.signal(SIGINT);
    QVERIFY2(run.waitFor([](const QJsonObject& r) {
        return r.value("event").toString() == "stopping" && r.value("writes").toInt() == 3;
    }),
             qPrintable(run.output));
    run.signal(SIGINT);
    // Counts the records instead of looking at the one passed in, because the second "stopping"
    // record has the same event and the same number of writes as the first.
    QVERIFY2(run.waitFor([&run](const QJsonObject&) { return run.records("stopping").size() == 2; }),
             qPrintable(run.output));
    // the second says that the writes are finishing, and ends nothing
    QCOMPARE(run.records("stopping").back().value("writes").toInt(), 3);
    QCOMPARE(run.process.state(), QProcess::Running);
    QVERIFY(run.records("result").isEmpty());

    letGo();
    QVERIFY2(run.finish(), qPrintable(run.error));
    QCOMPARE(run.exitCode(), 1);
    // The image is whole in each flash, yet the outcome is "stopped" and not "upgraded", and the
    // text says how far it got.
    for (const VirtualBus::Unit& u : units) {
        QVERIFY2(holdsImage(run, u.name), qPrintable(u.name));
        QCOMPARE(run.outcome(u.serial), QStringLiteral("stopped"));
        QVERIFY(run.records("result", u.serial).front().value("text").toString().startsWith("written"));
    }
    QCOMPARE(run.summary().value("stopped").toInt(), 3);
    QVERIFY(run.workingDirectories().isEmpty());
}

void tst_CliUnits::stationJudgesEachUnitPluggedIn()
{
    CliRun run;
    QVERIFY(run.bus.plug(upgradable("unit-1", A)));
    // With --wait the tool does not end when the units at hand are done, so this test has to stop
    // it by a signal.
    run.start({"upgrade", "--all", "--wait", "--json"});
    QVERIFY2(run.waitFor([](const QJsonObject& r) { return isResult(r, A); }), qPrintable(run.error));
    QCOMPARE(run.outcome(A), QStringLiteral("upgraded"));

    // A unit plugged in later is found and upgraded; the one done stays attached and is not written again
    QVERIFY(run.bus.plug(upgradable("unit-2", B)));
    QVERIFY2(run.waitFor([](const QJsonObject& r) { return isResult(r, B); }), qPrintable(run.error));
    QCOMPARE(run.outcome(B), QStringLiteral("upgraded"));
    // By the time unit-2 is done the station has listed the bus again with unit-1 still on it, so
    // a second write of unit-1 would show here.
    QCOMPARE(run.records("result", A).size(), 1);
    QCOMPARE(run.steps(A).count("writing"), 1);

    // Unplugged and plugged in again, with the old firmware: handled anew
    run.bus.unplug("unit-1");
    // The station must have noticed the gap before the serial comes back; otherwise the unit could
    // pass for the one already done.
    QVERIFY2(run.waitFor([](const QJsonObject& r) {
        return r.value("event").toString() == "unplugged" && r.value("serial").toString() == A;
    }),
             qPrintable(run.error));
    // A new name under the old serial gives a fresh flash with the older firmware. The flash of
    // unit-1 already holds the new image.
    QVERIFY(run.bus.plug(upgradable("unit-1b", A)));
    // isResult() would be met by the first result of this serial, so the results are counted.
    QVERIFY2(run.waitFor([&run](const QJsonObject&) { return run.records("result", A).size() == 2; }),
             qPrintable(run.error));
    QCOMPARE(run.records("result", A).back().value("outcome").toString(), QStringLiteral("upgraded"));
    QVERIFY(holdsImage(run, "unit-1b"));

    run.signal(SIGTERM);
    QVERIFY2(run.finish(), qPrintable(run.error));
    // No unit is at work when the signal comes, so stopping the station is a normal end. The three
    // upgrades are unit-1, unit-2 and unit-1b.
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.summary().value("upgraded").toInt(), 3);
}

void tst_CliUnits::aStoppedStationStartsNothingNew()
{
    CliRun run;
    QVERIFY(run.bus.plug(withFaults(upgradable("unit-1", A), {"hold-download=8"})));
    run.when_asked_to_end = [&run] { run.bus.clearFault("unit-1", "hold-download"); };
    run.start({"upgrade", "--all", "--wait", "--json"});
    QVERIFY2(run.waitFor([](const QJsonObject& r) {
        return r.value("serial").toString() == A && r.value("step").toString() == "writing";
    }),
             qPrintable(run.error));
    run.signal(SIGINT);
    QVERIFY2(run.waitFor([](const QJsonObject& r) { return r.value("event").toString() == "stopping"; }),
             qPrintable(run.output));
    // a unit plugged in after the stop, while the write still runs, is left alone
    QVERIFY(run.bus.plug(upgradable("unit-2", B)));
    const QByteArray b = run.bus.flash("unit-2");
    // Released only after unit-2 is plugged in, as the station could otherwise end before there
    // was a new unit to leave alone.
    run.bus.clearFault("unit-1", "hold-download");
    QVERIFY2(run.finish(), qPrintable(run.error));
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(run.outcome(A), QStringLiteral("stopped"));
    QVERIFY(holdsImage(run, "unit-1"));
    QVERIFY(run.records("step", B).isEmpty() && run.records("result", B).isEmpty());
    QCOMPARE(run.bus.flash("unit-2"), b);
}

// A read-back is not a write: a stop ends it at once, and a read-back cut short is no difference
void tst_CliUnits::aStopCutsAReadBackShort()
{
    CliRun run;
    // the read-back hangs after its first block until the file goes; the identity reads (one block each) do not
    QVERIFY(run.bus.plug(withFaults(upToDate("unit-1", A), {"hold-upload=1"})));
    run.start({"verify", "--serial", A, "--json"});
    QVERIFY2(run.waitFor([](const QJsonObject& r) {
        return r.value("serial").toString() == A && r.value("step").toString() == "verifying";
    }),
             qPrintable(run.error));
    run.signal(SIGINT);
    // The hold is never cleared, so the tool can end only by breaking off the read-back.
    QVERIFY2(run.finish(), qPrintable(run.error));
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(run.outcome(A), QStringLiteral("stopped"));
    QCOMPARE(run.records("stopping").value(0).value("writes").toInt(), 0);
}

void tst_CliUnits::aStopEndsAListing()
{
    CliRun run;
    // every open of the unit hangs until the file goes, the listing's too
    QVERIFY(run.bus.plug(withFaults(upgradable("unit-1", A), {"hold-open"})));
    run.when_asked_to_end = [&run] { run.bus.clearFault("unit-1", "hold-open"); };
    run.start({"list", "--json"});
    QVERIFY(run.process.waitForStarted(60000));
    // the listing's dfu-util runs, held at its open of the unit
    const QByteArray mark = "VUNIT_STATE_DIR=" + run.bus.path().toLocal8Bit();
    // A listing writes no record before it is through, so there is none to wait for; the test
    // watches the process table instead.
    QVERIFY(QTest::qWaitFor(
        [&mark] {
            // The -l picks out a listing, and the state directory in the environment ties it to
            // this bus, so a dfu-util started by another test is not taken for it.
            for (const process_table::Process& p : process_table::all())
                if (p.arguments.contains("-l") && p.environment().contains(mark))
                    return true;
            return false;
        },
        60000));
    run.signal(SIGINT);
    QVERIFY2(run.finish(), qPrintable(run.error));
    // Not 3, the code for a bus without units: a listing cut short does not know what is attached.
    QCOMPARE(run.exitCode(), 1);
    QVERIFY(run.records("unit").isEmpty());
    QCOMPARE(run.summary().value("exit_code").toInt(), 1);
    // it ended as it should: its working directory is gone
    QVERIFY(run.workingDirectories().isEmpty());
}

// Uses a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(tst_CliUnits)
#include "tst_cli_units.moc"
