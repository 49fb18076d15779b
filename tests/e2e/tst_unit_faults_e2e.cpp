// The ways a real part fails on the desk, met by the whole program: a unit that starts in an error state, one that is
// read-protected, one that comes back from the write at another device address, and one that another program holds.
// Over the virtual unit the units are plugged in here; in simulator mode the simulator's own configurations stand in
// where it has one.
#include "e2e_harness.h"

#include "embedded_dfu_util.h"
#include "simulator_setup/simulator.h"
#include "support/support_misc.h"
#include "workdir/files.h"

#include <QProcess>
#include <QRegularExpression>

using namespace e2e;

namespace {

// The device numbers a listing by the embedded dfu-util shows, one for each unit, in listing order.
QStringList listed_devnums()
{
    QProcess dfu_util;
    // over the virtual unit that the tool gives its own dfu-util
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_LIBRARY_PATH", environment.value("QUORVEL_CHILD_LD_LIBRARY_PATH"));
    dfu_util.setProcessEnvironment(environment);
    dfu_util.start(QStringLiteral(QUORVEL_EMBED_DIR "/dfu-util"), {"-l"});
    if (!dfu_util.waitForFinished(10000))
        return {};
    QStringList devnums;
    const QRegularExpression found(QStringLiteral("^Found DFU: .* devnum=(\\d+), .* alt=0,"),
                                   QRegularExpression::MultilineOption);
    auto it = found.globalMatch(QString::fromLocal8Bit(dfu_util.readAllStandardOutput()));
    while (it.hasNext())
        devnums << it.next().captured(1);
    return devnums;
}

// Another program that has the unit open with its interface claimed: a process holding the lock that the virtual
// unit takes for a claim (vunit/README.md, Exclusive access). It holds the unit until it is let go.
class OtherProgram
{
public:
    bool hold(const QString& unit_dir)
    {
        holder.start(QStringLiteral("flock"),
                     {"--exclusive", "--nonblock", unit_dir + "/.claim", "sh", "-c", "echo holding; exec cat"});
        return holder.waitForStarted(5000) && holder.waitForReadyRead(5000) && holder.readAll() == "holding\n";
    }
    bool letGo()
    {
        holder.closeWriteChannel();
        return holder.waitForFinished(5000) && holder.exitCode() == 0;
    }
    ~OtherProgram()
    {
        if (holder.state() != QProcess::NotRunning)
            letGo();
    }

private:
    QProcess holder;
};

} // namespace

class tst_UnitFaultsE2E : public ProgramTest
{
    Q_OBJECT

public:
    using ProgramTest::ProgramTest;

private:
    UnitSerials serials{0x6A15C03E, QStringLiteral("91D2")};

    VirtualBus::Unit unit(const QString& name) { return serials.unit(name); }

    // The unit of a case: in simulator mode the simulator's configuration of that name, otherwise the given unit.
    // Returns the directory of the unit.
    QString plug(const QString& configuration, const VirtualBus::Unit& u)
    {
        if (simulator::use && !configuration.isEmpty()) {
            if (simulator::sim_setup_prepared_config(configuration) != 0)
                return QString();
            return bus.unitPath(QStringLiteral("unit-1"));
        }
        return bus.plug(u) ? bus.unitPath(u.name) : QString();
    }

    // Watches the status line while the worker lists the units again and again: it shows that text all along.
    bool keepsShowing(const QString& status, int count = 5)
    {
        const int until = listings() + count;
        QElapsedTimer clock;
        clock.start();
        while (listings() < until) {
            if (mainWindow->statusLabel->text() != status) {
                qWarning() << "the status line changed to" << mainWindow->statusLabel->text();
                return false;
            }
            if (clock.elapsed() > unit_timeout_ms) {
                qWarning() << "the worker stopped listing the units";
                return false;
            }
            QTest::qWait(10);
        }
        return mainWindow->statusLabel->text() == status;
    }

    // The upgrade from the click to "Done", with the image in the unit afterwards.
    void upgrades(const QString& unit_dir)
    {
        const size_t mark = history().size();
        click_install();
        QVERIFY(reach(sm_B->B6, 40000));
        QCOMPARE(states_since(mark), (QStringList{"B3", "B1", "B4", "B6"}));
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("Done. Disconnect USB cable."));
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.4.2"));
        QVERIFY(read_file(unit_dir + "/flash.bin").startsWith(VirtualBus::embeddedFirmware()));
        QCOMPARE(read_file(Files::path_of(Files::uploaded_FW_bin)), VirtualBus::embeddedFirmware());
    }

private slots:
    void initTestCase()
    {
        keep_messages();
        QVERIFY(!text("status_readProtected").isEmpty());
        QVERIFY(!text("status_busy").isEmpty());
    }

    void init() { QVERIFY(start_from_an_empty_bus(bus)); }

    void cleanup() { bus.unplugAll(); }

    void startsInAnErrorState_data()
    {
        QTest::addColumn<QString>("configuration");
        QTest::addColumn<QByteArray>("dfu_state");

        QTest::newRow("dfuERROR, firmware corrupt") << "starts-in-error" << QByteArray("10 10");
        QTest::newRow("dfuERROR, vendor error") << "" << QByteArray("10 11");
        QTest::newRow("download left unfinished") << "" << QByteArray("5");
        QTest::newRow("upload left unfinished") << "" << QByteArray("9");
    }

    // dfu-util brings the unit back to dfuIDLE before its request; the tool reads, writes and verifies as usual.
    void startsInAnErrorState()
    {
        QFETCH(QString, configuration);
        QFETCH(QByteArray, dfu_state);

        VirtualBus::Unit u = unit("a");
        u.faults = QStringList{"dfu-state=" + QString::fromLatin1(dfu_state)};
        const QString unit_dir = plug(configuration, u);
        QVERIFY(!unit_dir.isEmpty());
        QVERIFY(read_file(unit_dir + "/dfu-state").startsWith(dfu_state));
        QVERIFY(reach(sm_B->B2));
        QVERIFY(mainWindow->installButton->isEnabled());
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.3.0"));
        // the identification met the state and left the unit idle
        QVERIFY(!QFile::exists(unit_dir + "/dfu-state"));
        upgrades(unit_dir);
    }

    // The tool cannot read a protected unit; the only way to read it, an unprotect, erases it, and the tool never
    // asks for one: the worker stays away from the unit until it has gone.
    void readProtectedIsLeftAsItIs()
    {
        VirtualBus::Unit u = unit("a");
        u.faults = QStringList{"read-protected"};
        const Count faulty(&SM_A::sig_A7_entered);
        const Count reads(&SM_A::sig_readingInfo);
        const size_t mark = history().size();
        const QString unit_dir = plug("read-protected", u);
        QVERIFY(!unit_dir.isEmpty());
        const QByteArray flash = read_file(unit_dir + "/flash.bin");
        const QByteArray otp = read_file(unit_dir + "/otp.bin");
        QVERIFY(flash.size() > 0 && otp.size() > 0);

        QTRY_COMPARE_WITH_TIMEOUT(faulty(), 1, unit_timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_readProtected"), unit_timeout_ms);
        QVERIFY(!mainWindow->installButton->isEnabled());
        QVERIFY(!mainWindow->progressBar->isVisible());

        // read once, then left alone while it stays attached, and never offered
        QVERIFY(keepsShowing(text("status_readProtected")));
        QCOMPARE(reads(), 1);
        QCOMPARE(faulty(), 1);
        QCOMPARE(states_since(mark), QStringList());
        QVERIFY(in_state(sm_B->B1));
        QVERIFY(!mainWindow->installButton->isEnabled());
        QVERIFY(!logged("unprotect"));
        QVERIFY(QFile::exists(unit_dir + "/read-protected"));
        QCOMPARE(read_file(unit_dir + "/flash.bin"), flash);
        QCOMPARE(read_file(unit_dir + "/otp.bin"), otp);

        bus.unplugAll();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_noDev"), unit_timeout_ms);
    }

    // A unit with no driver bound (as on Windows before WinUSB is bound to it) is listed but cannot be opened: on
    // Windows the window says how to give it one, elsewhere that it fails to open; it is never offered an upgrade. A
    // dfu-util that names no reason (0.9) leaves it as what such a failure means on the platform: the driver on
    // Windows, the user's access elsewhere.
    void unitWithoutDriverIsExplained()
    {
        VirtualBus::Unit u = unit("a");
        u.faults = QStringList{"fault-no-driver"};
        const Count reads(&SM_A::sig_readingInfo);
        const QString unit_dir = plug("no-driver", u);
        QVERIFY(!unit_dir.isEmpty());
        QVERIFY(QFile::exists(unit_dir + "/fault-no-driver"));
        const bool driver = support_misc::compiled_for_platform(support_misc::Platform::windows);
        const bool told = embedded_dfu_util::says_why_it_cannot_open();
        const QString status = text(driver ? "status_noDriver" : told ? "status_openFails" : "status_accessDenied");
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), status, unit_timeout_ms);
        QVERIFY(keepsShowing(status));
        QVERIFY(in_state(sm_B->B1));
        QVERIFY(!mainWindow->installButton->isEnabled());
        QCOMPARE(reads(), 0);
        const QStringList warnings = messages()->containing("A DFU device is attached but cannot be opened: 0483:df11");
        QVERIFY(!warnings.isEmpty());
        QCOMPARE(warnings.last().contains("bind WinUSB"), driver);

        bus.unplugAll();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_noDev"), unit_timeout_ms);
    }

    // Back from the write the unit is a new device to the host, at another address: it is found by its serial,
    // read anew and verified.
    void backFromTheWriteAtAnotherAddress()
    {
        VirtualBus::Unit u = unit("a");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        const QStringList before = listed_devnums();
        QCOMPARE(before.size(), 1);

        const Count reads(&SM_A::sig_readingInfo);
        upgrades(bus.unitPath("a"));
        const QStringList after = listed_devnums();
        QCOMPARE(after.size(), 1);
        QVERIFY2(after != before, qPrintable(before.join(' ') + " / " + after.join(' ')));
        QCOMPARE(read_file(bus.unitPath("a") + "/address").trimmed(), after.first().toLatin1());
        // read once more after the write: the revision the verification started on is the unit's own
        QCOMPARE(reads(), 1);
        QCOMPARE(read_file(Files::path_of(Files::uploaded_FW_info_bin)), VirtualBus::embeddedFirmware().left(2048));
    }

    // Another program has the unit: the listing shows it, the reads are refused, the window says why, and once the
    // program lets go the tool reads the unit and offers the upgrade, which then runs as usual.
    void heldByAnotherProgram()
    {
        VirtualBus::Unit u = unit("a");
        OtherProgram other;
        QString unit_dir;
        if (simulator::use) {
            // the configuration's loading starts the program that holds the unit
            unit_dir = plug("busy", u);
            QVERIFY(QFile::exists(unit_dir + "/held-ms"));
        } else {
            // on the bus only once the other program has it
            u.appears_at_ms = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
            unit_dir = plug(QString(), u);
            QVERIFY(other.hold(unit_dir));
            bus.clearFault(u.name, "absent-until");
        }
        QVERIFY(!unit_dir.isEmpty());
        const QByteArray flash = read_file(unit_dir + "/flash.bin");
        const Count reads(&SM_A::sig_readingInfo);
        const size_t mark = history().size();

        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_busy"), unit_timeout_ms);
        QVERIFY(logged("Cannot claim interface"));
        // tried again and again while it is held, and the window says the same all the while
        const int tried = reads();
        QVERIFY(keepsShowing(text("status_busy")));
        QVERIFY2(reads() > tried, qPrintable(QString::number(reads())));
        QVERIFY(in_state(sm_B->B1));
        QCOMPARE(states_since(mark), QStringList());
        QVERIFY(!mainWindow->installButton->isEnabled());
        QCOMPARE(read_file(unit_dir + "/flash.bin"), flash);

        if (simulator::use)
            QVERIFY(QFile::remove(unit_dir + "/held-ms"));
        else
            QVERIFY(other.letGo());
        QVERIFY(reach(sm_B->B2));
        QVERIFY(mainWindow->installButton->isEnabled());
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.3.0"));
        upgrades(unit_dir);
    }

    // Another program takes the unit between its reading and the click: the write is refused before anything is
    // erased, the window says why, and the upgrade is offered again once the unit is free.
    void takenByAnotherProgramBeforeTheClick()
    {
        VirtualBus::Unit u = unit("a");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        const QByteArray flash = bus.flash("a");
        OtherProgram other;
        QVERIFY(other.hold(bus.unitPath("a")));

        const size_t mark = history().size();
        click_install();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_busy"), unit_timeout_ms);
        QVERIFY(keepsShowing(text("status_busy")));
        QCOMPARE(states_since(mark), (QStringList{"B3", "B1"}));
        QVERIFY(!mainWindow->installButton->isEnabled());
        QVERIFY(!mainWindow->progressBar->isVisible());
        QCOMPARE(bus.flash("a"), flash);

        QVERIFY(other.letGo());
        QVERIFY(reach(sm_B->B2));
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.3.0"));
        upgrades(bus.unitPath("a"));
    }
};

int main(int argc, char** argv)
{
    return e2e::run<tst_UnitFaultsE2E>(argc, argv);
}
#include "tst_unit_faults_e2e.moc"
