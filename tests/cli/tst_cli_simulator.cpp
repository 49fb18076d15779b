// quorvel-upgrade-cli with -s, over the simulator's named configurations, as a user tries it without hardware: the
// same on every platform the suite runs on (on Windows the simulator's own program stands in for the script).
#include "program_start.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Used by load to prepare the units; the cli itself is told only -s.
QString simulator_program()
{
#ifdef Q_OS_WIN
    return QStringLiteral(QUORVEL_SIMULATOR_DIR "/dfu-util_simulator.exe");
#else
    return QStringLiteral(QUORVEL_SIMULATOR_DIR "/dfu-util_simulator.sh");
#endif
}

struct Ran
{
    // Stays -1 when the program did not start, did not end in time or crashed, so it matches none
    // of the exit codes the tests expect.
    int exit_code = -1;
    QList<QJsonObject> records;
    QString error;
};

} // namespace

// The setup program and the cli are given the same environment, so both work on the one state
// directory named there. What load prepares, and what an earlier cli run changed, is what the next
// run finds.
class tst_CliSimulator : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and each data row. The directory is the same one
    // throughout, so every test starts by loading its own configuration.
    void init()
    {
        QVERIFY(units.isValid());
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VUNIT_STATE_DIR", QDir::toNativeSeparators(units.path()));
    }

    void upgradesThenFindsThemCurrent()
    {
        QVERIFY(load("two-units"));
        Ran ran = cli({"-s", "upgrade", "--all", "--json"});
        QCOMPARE(ran.exit_code, 0);
        QCOMPARE(outcomes(ran), (QStringList{"upgraded", "upgraded"}));
        // the same units once more: nothing to do
        ran = cli({"-s", "upgrade", "--all", "--json"});
        // There is no load in between: the units are as the first run left them, and a run that
        // only skips ends with 3 instead of 0.
        QCOMPARE(ran.exit_code, 3);
        QCOMPARE(outcomes(ran), (QStringList{"skipped", "skipped"}));
        ran = cli({"-s", "verify", "--all", "--json"});
        QCOMPARE(ran.exit_code, 0);
        QCOMPARE(outcomes(ran), (QStringList{"verified", "verified"}));
    }

    void listsEachConfiguration_data()
    {
        QTest::addColumn<QString>("configuration");
        QTest::addColumn<QString>("action");
        QTest::newRow("upgradable") << "upgradable"
                                    << "upgrade";
        QTest::newRow("up-to-date") << "up-to-date"
                                    << "current";
        QTest::newRow("other-product") << "other-product"
                                       << "other-product";
        QTest::newRow("blank-otp") << "blank-otp"
                                   << "no-identity";
        QTest::newRow("read-protected") << "read-protected"
                                        << "read-protected";
    }
    void listsEachConfiguration()
    {
        QFETCH(QString, configuration);
        QFETCH(QString, action);
        QVERIFY(load(configuration));
        const Ran ran = cli({"-s", "list", "--json"});
        QCOMPARE(ran.exit_code, 0);
        QStringList actions;
        for (const QJsonObject& r : ran.records)
            if (r.value("event").toString() == "unit")
                actions << r.value("action").toString();
        // The whole list is compared, so a second unit record would fail the row as well.
        QCOMPARE(actions, QStringList{action});
    }

    void refusesAnotherProductByName()
    {
        QVERIFY(load("other-product"));
        // Naming the unit by its serial does not get it past the product check: it has a result
        // record, refused, and the exit code is 1.
        const Ran ran = cli({"-s", "upgrade", "--serial", "E35203DA2BB2", "--json"});
        QCOMPARE(ran.exit_code, 1);
        QCOMPARE(outcomes(ran), QStringList{"refused"});
    }

private:
    bool load(const QString& configuration)
    {
        QProcess setup;
        setup.setProcessEnvironment(environment);
        // A program that did not start is not waited for, and a failed setup ends the test at its
        // QVERIFY before the cli is run.
        if (!start_program(setup, simulator_program(),
                           {"--dfu-util-command", "setup_prepared_config", configuration}) ||
            !setup.waitForFinished(60000))
            return false;
        return setup.exitStatus() == QProcess::NormalExit && setup.exitCode() == 0;
    }

    Ran cli(const QStringList& arguments)
    {
        Ran ran;
        QProcess program;
        program.setProcessEnvironment(environment);
        if (!start_program(program, QStringLiteral(QUORVEL_CLI_EXE), arguments) || !program.waitForFinished(180000))
            return ran;
        ran.exit_code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        ran.error = QString::fromLocal8Bit(program.readAllStandardError());
        for (const QByteArray& line : program.readAllStandardOutput().split('\n')) {
            const QJsonDocument document = QJsonDocument::fromJson(line.trimmed());
            // The output ends in a newline, so the split leaves an empty last part, which is
            // passed over. Trimming also takes off the carriage return of a Windows line end.
            if (!line.trimmed().isEmpty())
                ran.records << (document.isObject() ? document.object() : QJsonObject{{"event", "not JSON"}});
        }
        // Some tests expect a code other than 0, so standard error is only logged here and the
        // caller judges the code.
        if (ran.exit_code != 0)
            qInfo().noquote() << ran.error;
        return ran;
    }

    // The outcomes of the result records, in order of their serials.
    static QStringList outcomes(const Ran& ran)
    {
        // The map sorts by key, so the order in which units finish does not matter. The number
        // added to the serial is the map's size so far, which keeps two results of one unit apart:
        // they get the endings 0 and 1, and the extra outcome shows in the comparison.
        QMap<QString, QString> by_serial;
        for (const QJsonObject& r : ran.records)
            if (r.value("event").toString() == "result")
                by_serial.insert(r.value("serial").toString() + QString::number(by_serial.size()),
                                 r.value("outcome").toString());
        return by_serial.values();
    }

    // The directory is removed together with the test object.
    QTemporaryDir units;
    QProcessEnvironment environment;
};

QTEST_GUILESS_MAIN(tst_CliSimulator)
#include "tst_cli_simulator.moc"
