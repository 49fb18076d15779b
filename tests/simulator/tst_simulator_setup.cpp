// The rewrite of the command table for the simulator, and the table's commands run through the installed script.
#include "dfu/command.h"
#include "dfu/dfu_util.h"
#include "dfu/runner.h"
#include "sim_support.h"
#include "simulator_setup/simulator.h"

#include "dfu_util_banner.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace sim_support;

namespace {

// Restores the process-wide command table when a case is done with it.
class TableSnapshot
{
public:
    // The copies are taken when the object is built, so a case has to declare its snapshot before
    // it changes the table or the path.
    TableSnapshot()
        : saved(DFU::commands)
        , saved_path(DFU::Command::path)
    { }
    // Runs on an early return too. QCOMPARE and QVERIFY leave the function when they fail, so a
    // failing row still hands an unchanged table to the next one.
    ~TableSnapshot()
    {
        DFU::commands = saved;
        DFU::Command::path = saved_path;
    }
    // A copy would write the saved table back a second time, when its own life ends.
    TableSnapshot(const TableSnapshot&) = delete;
    TableSnapshot& operator=(const TableSnapshot&) = delete;

private:
    QMap<DFU::CmdID, DFU::Command> saved;
    QString saved_path;
};

} // namespace

// QtTest runs a slot once for each row that the slot of the same name with "_data" adds. Every
// case that rewrites the table holds a TableSnapshot, so the cases don't depend on their order.
class tst_SimulatorSetup : public QObject
{
    Q_OBJECT

private slots:
    void script_path();
    void rewrite_data();
    void rewrite();
    void absent_entry_is_created();
    void commands_run_the_script_data();
    void commands_run_the_script();
    void prepared_config_data();
    void prepared_config();
};

void tst_SimulatorSetup::script_path()
{
    QCOMPARE(simulator::dfu_util_path("dfu-util_simulator.sh"), script());
    // The script itself becomes the program of the commands, so it needs its execute permission.
    QVERIFY2(QFileInfo(script()).isExecutable(), qPrintable(script()));
}

void tst_SimulatorSetup::rewrite_data()
{
    // The setup travels as an int, which QtTest can store without registering the enumeration. The
    // cases cast it back.
    QTest::addColumn<int>("setup");
    QTest::addColumn<QStringList>("after_word");

    QTest::newRow("normal") << int(simulator::normal) << QStringList();
    QTest::newRow("fast progress") << int(simulator::fast_progress) << QStringList{"--fast-progress"};
}

void tst_SimulatorSetup::rewrite()
{
    QFETCH(int, setup);
    QFETCH(QStringList, after_word);

    TableSnapshot snapshot;
    // The table as static initialisation left it (tst_runner holds its literal form); the rewrite builds on it.
    const QMap<DFU::CmdID, DFU::Command> table = DFU::commands;
    // Checks the precondition of the comparisons below: a table that is already rewritten would
    // show the script here instead of "dfu-util".
    for (const DFU::Command& command : table)
        QCOMPARE(command.program, QString("dfu-util"));

    simulator::setup_for_simulated_dfu_util(simulator::Setup(setup));

    // upload_FW_info and upload_FW share one word, so only the table's own arguments tell the two
    // apart.
    const QMap<DFU::CmdID, QString> words = {
        {DFU::CmdID::list, "list"},
        {DFU::CmdID::version, "version"},
        {DFU::CmdID::upload_OTP, "upload_OTP"},
        {DFU::CmdID::upload_FW_info, "upload_FW"},
        {DFU::CmdID::upload_FW, "upload_FW"},
        {DFU::CmdID::download_FW, "download_FW"},
        {DFU::CmdID::setup_prepared_config, "setup_prepared_config"},
    };
    QCOMPARE(DFU::commands.keys(), table.keys());
    // QMap gives its keys sorted, so equal lists mean equal sets of ids. This one makes sure
    // words[id] finds a word for every id instead of an empty string.
    QCOMPARE(words.keys(), table.keys());
    for (const DFU::CmdID id : table.keys()) {
        const DFU::Command command = DFU::commands.value(id);
        QCOMPARE(command.program, script());
        // The order counts: option, word, extra words, then the old arguments. For list with fast
        // progress that is "--dfu-util-command", "list", "--fast-progress" and whatever the table
        // held for list.
        QCOMPARE(command.args, QStringList({"--dfu-util-command", words[id]}) + after_word + table.value(id).args);
    }
    QVERIFY(DFU::Command::path.isEmpty());
}

void tst_SimulatorSetup::absent_entry_is_created()
{
    TableSnapshot snapshot;
    // With the entry gone there are no old arguments to carry over, so the new entry ends after
    // the command word.
    DFU::commands.remove(DFU::CmdID::setup_prepared_config);
    simulator::setup_for_simulated_dfu_util(simulator::normal);
    QVERIFY(DFU::commands.contains(DFU::CmdID::setup_prepared_config));
    QCOMPARE(DFU::commands[DFU::CmdID::setup_prepared_config].program, script());
    QCOMPARE(DFU::commands[DFU::CmdID::setup_prepared_config].args,
             QStringList({"--dfu-util-command", "setup_prepared_config"}));
}

void tst_SimulatorSetup::commands_run_the_script_data()
{
    rewrite_data();
}

// With the rewritten table the runner reaches the embedded dfu-util over the simulated unit.
void tst_SimulatorSetup::commands_run_the_script()
{
    QFETCH(int, setup);

    TableSnapshot snapshot;
    QTemporaryDir dir;
    // The directory isn't created here, since the case also checks that the first use makes it.
    const QString state = dir.path() + "/state";
    // A child process inherits the environment, so the variable has to be set before the first
    // command runs.
    qputenv("VUNIT_STATE_DIR", QFile::encodeName(state));
    simulator::setup_for_simulated_dfu_util(simulator::Setup(setup));

    const DFU::Result version = DFU::run_command(DFU::CmdID::version, {});
    QCOMPARE(version.code, 0);
    QCOMPARE(version.text, QString(QUORVEL_DFU_UTIL_BANNER));
    QVERIFY(DFU::dfu_util::execution_test());

    // First use makes the state directory with an upgradable unit.
    const DFU::Result list = DFU::run_command(DFU::CmdID::list, {});
    QCOMPARE(list.code, 0);
    QCOMPARE(listed_serials(list.text), serials_in(configuration("upgradable")));
    QCOMPARE(units_in(state), QStringList{"unit-1"});

    const QString otp = dir.path() + "/otp.bin";
    QCOMPARE(DFU::run_command(DFU::CmdID::upload_OTP, {otp}).code, 0);
    // Only the first 512 bytes of the unit's file are compared with the upload, which must hold
    // nothing beyond them.
    QCOMPARE(read_file(otp), read_file(state + "/unit-1/otp.bin").left(512));
    qunsetenv("VUNIT_STATE_DIR");
}

void tst_SimulatorSetup::prepared_config_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("code");
    // The units expected after the load. Rows with code 2 expect "unit-1", the unit of the
    // configuration that the case starts from.
    QTest::addColumn<QStringList>("units");

    QTest::newRow("two units") << "two-units" << 0 << QStringList{"unit-1", "unit-2"};
    QTest::newRow("no unit") << "no-unit" << 0 << QStringList();
    QTest::newRow("unknown name") << "no-such-config" << 2 << QStringList{"unit-1"};
    // The first row loads "two-units" by its name, while a path ending in the same name is
    // refused.
    QTest::newRow("path instead of a name") << "../configurations/two-units" << 2 << QStringList{"unit-1"};
    QTest::newRow("empty name") << "" << 2 << QStringList{"unit-1"};
}

void tst_SimulatorSetup::prepared_config()
{
    QFETCH(QString, config);
    QFETCH(int, code);
    QFETCH(QStringList, units);

    TableSnapshot snapshot;
    QTemporaryDir dir;
    // Starts from a filled state directory, so that a refused load can be told from one that
    // emptied it.
    QVERIFY(copy_tree(configuration("upgradable"), dir.path()));
    qputenv("VUNIT_STATE_DIR", QFile::encodeName(dir.path()));
    simulator::setup_for_simulated_dfu_util(simulator::normal);

    LogCapture log;
    QCOMPARE(simulator::sim_setup_prepared_config(config), code);
    const QStringList failures = log.texts_of(QtInfoMsg).filter("Failed to setup simulation config");
    // A refused load logs exactly one such message, and a good one logs none.
    if (code == 0)
        QVERIFY(failures.isEmpty());
    else
        QCOMPARE(failures,
                 QStringList{QString("Failed to setup simulation config  \"%1\" with code %2").arg(config).arg(code)});
    // A failed load leaves the units as they were.
    QCOMPARE(units_in(dir.path()), units);
    qunsetenv("VUNIT_STATE_DIR");
}

// Runs on a QCoreApplication, so no display is needed. The moc include below is there because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_SimulatorSetup)
#include "tst_simulator_setup.moc"
