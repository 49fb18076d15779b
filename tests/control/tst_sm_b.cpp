// The upgrade flow, driven by a real worker object whose signals the test
// emits (its thread is never started here).

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "output_capture.h"
#include "unit_rig.h"
#include "worker_recorder.h"

#include <QAbstractState>
#include <QCoreApplication>
#include <QThread>
#include <QtTest>

#include <memory>

// Drives the upgrade state machine SM_B through worker signals and compares what comes out: the
// active state, the signals in order, the states entered and the printed lines. A Flow pairs an
// SM_A with an SM_B and records what the SM_B does; a test starts it, sends records or named
// events, lets the event loop run and then compares. The data-driven tests take their rows from
// the function of the same name ending in _data. Most tests emit the worker's signals themselves,
// while the last one runs the real worker thread against a UnitRig. SM_B keeps the desired
// firmware in static members, so building another flow changes it for flows that already exist.
Q_DECLARE_METATYPE(Device::Type)

namespace {

// Given to the flow and also used by up_to_date(), so that record matches exactly. Revisions meant
// to differ must not equal this text.
const QString desired_revision = QStringLiteral("1.4.2");

// One type fills both OTP.product and device_type, so records built here never have the two
// disagree. Fields not set below keep the values DeviceInfo starts with.
DFU::DeviceInfo make_info(bool valid, bool blank, Device::Type type, const QString& revision)
{
    DFU::DeviceInfo info;
    info.valid = valid;
    info.OTP.blank = blank;
    info.OTP.product = Device::ProductInfo(type);
    info.device_type = type;
    info.FW_revision = revision;
    return info;
}

// Right product with 1.3.0 against the desired 1.4.2: from B1 this leads to B2.
DFU::DeviceInfo upgradable()
{
    return make_info(true, false, Device::Type::JADE, QStringLiteral("1.3.0"));
}
// Same product and same revision: from B1 this leads to B4, where the firmware is still to be
// verified, not straight to B6.
DFU::DeviceInfo up_to_date()
{
    return make_info(true, false, Device::Type::JADE, desired_revision);
}
// A valid record of a product other than JADE: from B1 this leads to B8, whatever its revision.
DFU::DeviceInfo other_product()
{
    return make_info(true, false, Device::Type::MRBL, QStringLiteral("2.0.0"));
}
// The record is valid although its type is invalid; the blank OTP alone decides, and B1 is left
// for B9.
DFU::DeviceInfo blank_otp()
{
    return make_info(true, true, Device::Type::invalid, QString());
}

// The 36 is JADE's number and part of the fixed text, so this fits only while JADE is the desired
// product. guard_line(0, 0) gives "device_has_valid_type(36): valid 0, device_type: 0".
QString guard_line(int valid, int type)
{
    return QStringLiteral("device_has_valid_type(36): valid %1, device_type: %2").arg(valid).arg(type);
}

// A worker and a flow wired as start-up wires them, with a record of every
// signal the flow emits and every state it enters.
struct Flow
{
    SM_A worker{DFU::FW_Image(), QStringLiteral("uploaded_FW.bin")};
    SM_B flow;
    QStringList emitted;
    QStringList entered;

    explicit Flow(Device::Type desired_type = Device::Type::JADE, const QString& revision = desired_revision)
        : flow(&worker, desired_type, revision)
    {
        auto record = [this](void (SM_B::*sig)(), const char* name) {
            QObject::connect(&flow, sig, &flow, [this, name] { emitted << QString::fromLatin1(name); });
        };
        record(&SM_B::sig_UpgradeImpossible, "UpgradeImpossible");
        record(&SM_B::sig_UpgradePossible, "UpgradePossible");
        record(&SM_B::sig_DifferingRevision, "DifferingRevision");
        record(&SM_B::sig_DoDownload, "DoDownload");
        record(&SM_B::sig_UploadingVerifying, "UploadingVerifying");
        record(&SM_B::sig_FwMatches, "FwMatches");
        record(&SM_B::sig_FwDiffers, "FwDiffers");
        record(&SM_B::sig_DeviceConnected, "DeviceConnected");
        record(&SM_B::sig_InvalidProduct, "InvalidProduct");
        for (QState* s : states())
            QObject::connect(s, &QState::entered, s, [this, s] { entered << s->objectName().left(2); });
    }

    // The order is relied on by states_and_initial_state(), which compares the names position by
    // position. A state left out here would be neither recorded nor found by state().
    QList<QState*> states() const { return {flow.B1, flow.B2, flow.B3, flow.B4, flow.B6, flow.B7, flow.B8, flow.B9}; }

    // A state machine enters its initial state only once the event loop runs, so a call to start()
    // alone is not enough. This waits up to 5 seconds for an active state and returns false if
    // none appears.
    bool start()
    {
        flow.start();
        return QTest::qWaitFor([this] { return flow.isRunning() && !state().isEmpty(); }, 5000);
    }

    // Short name ("B1" ...) of the active state; empty before the start.
    QString state() const
    {
        // The states are direct children of the flow, so at most one of them is active at a time
        // and the first hit is the answer.
        for (QState* s : states())
            if (flow.configuration().contains(s))
                return s->objectName().left(2);
        return QString();
    }

    // Runs several passes, because handling one event can post others that must be delivered
    // before the test looks. It does not wait for timers or for other threads; tests that depend
    // on those use a timed wait instead.
    void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    // Passes the record only as the signal's argument and leaves worker.device_info untouched, so
    // the flow can learn it from nowhere else.
    void dev_conn(const DFU::DeviceInfo& info)
    {
        emit worker.sig_DevConn(info);
        settle();
    }

    // Turns the event names of the transition table into actions. "DevConn" carries upgradable()
    // every time; a test that needs another record calls dev_conn(). "DoDownload" is the user's
    // request, so it goes to the flow's slot and not through a worker signal.
    void send(const QString& event)
    {
        if (event == QLatin1String("DevConn"))
            emit worker.sig_DevConn(upgradable());
        else if (event == QLatin1String("NoDevConn"))
            emit worker.sig_NoDevConn();
        else if (event == QLatin1String("DoDownload"))
            flow.do_download();
        else if (event == QLatin1String("FwUploadedMatches"))
            emit worker.sig_FwUploadedMatches();
        else if (event == QLatin1String("FwUploadedDiffers"))
            emit worker.sig_FwUploadedDiffers();
        else if (event == QLatin1String("CommandDropped"))
            emit worker.sig_CommandDropped();
        else
            qFatal("no such event");
        // Reached only for a known name. A misspelt one ends the run in qFatal() above, as it
        // would otherwise look like an event the state ignores.
        settle();
    }

    // Drives the flow from B1 to the named state along the ways a user
    // would take.
    bool reach(const QString& target)
    {
        // Keeps the guard lines printed on the way apart from the capture a test opens afterwards.
        OutputCapture quiet;
        // B3 lies behind B2: an upgradable unit connects, then the download is requested. For "B1"
        // no branch applies and the flow stays where it started.
        if (target == QLatin1String("B2") || target == QLatin1String("B3")) {
            dev_conn(upgradable());
            if (target == QLatin1String("B3"))
                send(QStringLiteral("DoDownload"));
        } else if (target == QLatin1String("B4") || target == QLatin1String("B6") || target == QLatin1String("B7")) {
            // B4 is entered by connecting a unit that already has the desired revision; the
            // worker's result then decides between B6 and B7.
            dev_conn(up_to_date());
            if (target == QLatin1String("B6"))
                send(QStringLiteral("FwUploadedMatches"));
            if (target == QLatin1String("B7"))
                send(QStringLiteral("FwUploadedDiffers"));
        } else if (target == QLatin1String("B8")) {
            dev_conn(other_product());
        } else if (target == QLatin1String("B9")) {
            dev_conn(blank_otp());
        }
        quiet.finish();
        // False for a name without a branch as well as for a path that ended elsewhere, so callers
        // wrap this in QVERIFY.
        return state() == target;
    }
};

} // namespace

class tst_SM_B : public QObject
{
    Q_OBJECT

private slots:
    void states_and_initial_state();
    void leaving_B1_data();
    void leaving_B1();
    void transitions_data();
    void transitions();
    void commands_given_to_the_worker();
    void device_info_copied_and_reset();
    void judges_the_copy_that_came_with_the_signal();
    void debug_output_in_order();
    void device_connected_message_data();
    void device_connected_message();
    void flows_side_by_side_judge_by_their_own_firmware();
    void follows_every_read_while_units_are_exchanged();
};

void tst_SM_B::states_and_initial_state()
{
    Flow f;
    const QStringList names = {
        "B1: No (DFU-SE) dev. conn.",
        "B2: Conn. to (DFU-SE) dev. with diff. FW rev.",
        "B3: Upgrading FW",
        "B4: Uploading and verifying FW",
        "B6: FW in dev. matches",
        "B7: FW in dev. differs",
        "B8: Invalid (DFU-SE) dev. conn.",
        "B9: Conn. to (DFU-SE) dev. with Empty OTP.",
    };
    QStringList actual;
    for (QState* s : f.states()) {
        QCOMPARE(s->parentState(), static_cast<QState*>(&f.flow));
        actual << s->objectName();
    }
    QCOMPARE(actual, names);
    QCOMPARE(f.flow.initialState(), static_cast<QAbstractState*>(f.flow.B1));
    QCOMPARE(f.flow.desired_ID, Device::Type::JADE);
    QCOMPARE(f.flow.desired_revision, desired_revision);

    // The flow's own signals in their declared order, then its one slot.
    const QMetaObject* mo = f.flow.metaObject();
    QStringList methods;
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
        methods << QString::fromLatin1(mo->method(i).methodSignature());
    QCOMPARE(methods, (QStringList{"sig_UpgradeImpossible()", "sig_UpgradePossible()", "sig_DifferingRevision()",
                                   "sig_DoDownload()", "sig_UploadingVerifying()", "sig_FwMatches()", "sig_FwDiffers()",
                                   "sig_DeviceConnected()", "sig_InvalidProduct()", "do_download()"}));
    QCOMPARE(mo->method(mo->methodOffset() + 9).methodType(), QMetaMethod::Slot);

    QVERIFY(f.start());
    QCOMPARE(f.state(), QStringLiteral("B1"));
    QCOMPARE(f.emitted, QStringList{"UpgradeImpossible"});
}

void tst_SM_B::leaving_B1_data()
{
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<Device::Type>("type");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("stdout_lines");
    QTest::addColumn<QStringList>("flow_signals");

    using T = Device::Type;
    const QStringList upgrade = {"DeviceConnected", "UpgradePossible", "DifferingRevision"};
    const QStringList blank = {"DeviceConnected", "UpgradeImpossible", "DifferingRevision"};
    const QStringList invalid = {"DeviceConnected", "InvalidProduct"};
    const QStringList verify = {"DeviceConnected", "UploadingVerifying"};

    QTest::newRow("blank OTP") << true << true << T::invalid << ""
                               << "B9" << QStringList() << blank;
    QTest::newRow("blank OTP beats the same revision")
        << true << true << T::JADE << desired_revision << "B9" << QStringList() << blank;
    QTest::newRow("blank OTP beats another product") << true << true << T::MRBL << "2.0.0"
                                                     << "B9" << QStringList() << blank;
    QTest::newRow("blank OTP beats a record that is not valid") << false << true << T::invalid << ""
                                                                << "B9" << QStringList() << blank;
    QTest::newRow("another product") << true << false << T::MRBL << desired_revision << "B8"
                                     << QStringList{guard_line(1, 3)} << invalid;
    QTest::newRow("unknown product") << true << false << T::unknown << ""
                                     << "B8" << QStringList{guard_line(1, 254)} << invalid;
    QTest::newRow("erased type byte") << true << false << T::undefined << ""
                                      << "B8" << QStringList{guard_line(1, 255)} << invalid;
    QTest::newRow("differing revision") << true << false << T::JADE << "1.3.0"
                                        << "B2" << QStringList{guard_line(1, 36), guard_line(1, 36)} << upgrade;
    QTest::newRow("empty revision") << true << false << T::JADE << ""
                                    << "B2" << QStringList{guard_line(1, 36), guard_line(1, 36)} << upgrade;
    QTest::newRow("revision differs by a trailing blank")
        << true << false << T::JADE << "1.4.2 "
        << "B2" << QStringList{guard_line(1, 36), guard_line(1, 36)} << upgrade;
    QTest::newRow("revision equal only as numbers")
        << true << false << T::JADE << "1.4.2.0"
        << "B2" << QStringList{guard_line(1, 36), guard_line(1, 36)} << upgrade;
    QTest::newRow("newer revision") << true << false << T::JADE << "1.10.0"
                                    << "B2" << QStringList{guard_line(1, 36), guard_line(1, 36)} << upgrade;
    QTest::newRow("same revision") << true << false << T::JADE << desired_revision << "B4"
                                   << QStringList{guard_line(1, 36), guard_line(1, 36), guard_line(1, 36)} << verify;
    QTest::newRow("not valid, OTP not blank")
        << false << false << T::invalid << ""
        << "B1" << QStringList{guard_line(0, 0), guard_line(0, 0)} << QStringList();
    QTest::newRow("not valid although type and revision match")
        << false << false << T::JADE << desired_revision << "B1" << QStringList{guard_line(0, 36), guard_line(0, 36)}
        << QStringList();
}

void tst_SM_B::leaving_B1()
{
    QFETCH(bool, valid);
    QFETCH(bool, blank);
    QFETCH(Device::Type, type);
    QFETCH(QString, revision);
    QFETCH(QString, target);
    QFETCH(QStringList, stdout_lines);
    QFETCH(QStringList, flow_signals);

    Flow f;
    QVERIFY(f.start());
    // Drops the UpgradeImpossible of the start, so that the comparison below sees just the signals
    // caused by this record.
    f.emitted.clear();

    OutputCapture out;
    f.dev_conn(make_info(valid, blank, type, revision));
    const QStringList lines = out.finish();

    QCOMPARE(f.state(), target);
    QCOMPARE(lines, stdout_lines);
    QCOMPARE(f.emitted, flow_signals);
}

void tst_SM_B::transitions_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("to");

    // Each row: the state, then where each event leads from it; an event
    // that leads back to the same state is ignored there.
    // A dropped command matters only to B4, which waits for its result.
    const QStringList events = {"DevConn",           "NoDevConn",         "DoDownload",
                                "FwUploadedMatches", "FwUploadedDiffers", "CommandDropped"};
    // Column 0 is the state and column i + 1 belongs to events[i]. In the B7 row DoDownload is
    // event 2, so row[3] gives "B3". B4 is the one state besides B1 that ignores NoDevConn: it
    // leaves on a result or on a dropped command.
    const QList<QStringList> table = {
        {"B1", "B2", "B1", "B1", "B1", "B1", "B1"}, {"B2", "B2", "B1", "B3", "B2", "B2", "B2"},
        {"B3", "B3", "B1", "B3", "B3", "B3", "B3"}, {"B4", "B4", "B4", "B4", "B6", "B7", "B1"},
        {"B6", "B6", "B1", "B6", "B6", "B6", "B6"}, {"B7", "B7", "B1", "B3", "B7", "B7", "B7"},
        {"B8", "B8", "B1", "B8", "B8", "B8", "B8"}, {"B9", "B9", "B1", "B3", "B9", "B9", "B9"},
    };
    // Eight states times six events make 48 rows, named like "B7 DoDownload", so a failure names
    // its cell of the table.
    for (const QStringList& row : table)
        for (int i = 0; i < events.size(); ++i)
            QTest::addRow("%s %s", qPrintable(row[0]), qPrintable(events[i])) << row[0] << events[i] << row[i + 1];
}

void tst_SM_B::transitions()
{
    QFETCH(QString, from);
    QFETCH(QString, event);
    QFETCH(QString, to);

    Flow f;
    QVERIFY(f.start());
    QVERIFY(f.reach(from));
    // Forgets the path taken by reach(), leaving only what the event itself causes.
    f.entered.clear();

    OutputCapture out;
    f.send(event);
    const QStringList lines = out.finish();

    QCOMPARE(f.state(), to);
    // A transition that is not taken enters nothing; one that is taken
    // enters exactly its target.
    QCOMPARE(f.entered, to == from ? QStringList() : QStringList{to});
    // The guards are asked only in B1 and only for sig_DevConn().
    const bool guarded = from == QLatin1String("B1") && event == QLatin1String("DevConn");
    // send() uses upgradable() for DevConn, whose differing revision takes two type checks. With
    // up_to_date() the number would be three.
    QCOMPARE(lines.size(), guarded ? 2 : 0);
}

void tst_SM_B::commands_given_to_the_worker()
{
    Flow f;
    QVERIFY(f.start());
    QCOMPARE(f.worker.get_command(), SM_A::none);

    QVERIFY(f.reach(QStringLiteral("B2")));
    QCOMPARE(f.worker.get_command(), SM_A::none);
    f.send(QStringLiteral("DoDownload"));
    QCOMPARE(f.state(), QStringLiteral("B3"));
    QCOMPARE(f.worker.get_command(), SM_A::download);

    // The unit goes away; the flow leaves the command to the worker, which
    // drops it itself once it has lost the unit.
    f.send(QStringLiteral("NoDevConn"));
    QCOMPARE(f.worker.get_command(), SM_A::download);

    f.worker.set_command(SM_A::none, 0);
    f.dev_conn(up_to_date());
    QCOMPARE(f.state(), QStringLiteral("B4"));
    QCOMPARE(f.worker.get_command(), SM_A::upload_and_verify);
    QCOMPARE(f.emitted.mid(f.emitted.lastIndexOf(QStringLiteral("DeviceConnected"))),
             (QStringList{"DeviceConnected", "UploadingVerifying"}));

    // From B7 the user may try again.
    f.send(QStringLiteral("FwUploadedDiffers"));
    QCOMPARE(f.state(), QStringLiteral("B7"));
    QCOMPARE(f.emitted.mid(f.emitted.size() - 2), (QStringList{"UpgradePossible", "FwDiffers"}));
    f.send(QStringLiteral("DoDownload"));
    QCOMPARE(f.state(), QStringLiteral("B3"));
    QCOMPARE(f.worker.get_command(), SM_A::download);
}

// The flow's device_info is filled when a transition out of B1 is taken and is back at its
// defaults when B1 is entered again. A record that leads nowhere must not leave traces in it.
void tst_SM_B::device_info_copied_and_reset()
{
    Flow f;
    QVERIFY(f.start());
    QCOMPARE(f.flow.device_info.valid, false);

    f.dev_conn(other_product());
    QCOMPARE(f.state(), QStringLiteral("B8"));
    QCOMPARE(f.flow.device_info.valid, true);
    QCOMPARE(f.flow.device_info.device_type, Device::Type::MRBL);
    QCOMPARE(f.flow.device_info.FW_revision, QStringLiteral("2.0.0"));

    f.send(QStringLiteral("NoDevConn"));
    QCOMPARE(f.state(), QStringLiteral("B1"));
    QCOMPARE(f.flow.device_info.valid, false);
    QCOMPARE(f.flow.device_info.device_type, Device::Type::invalid);
    QVERIFY(f.flow.device_info.FW_revision.isEmpty());

    // A read that passes no guard leaves the flow in B1 without a copy.
    f.dev_conn(make_info(false, false, Device::Type::JADE, desired_revision));
    QCOMPARE(f.state(), QStringLiteral("B1"));
    QCOMPARE(f.flow.device_info.valid, false);
    QVERIFY(f.flow.device_info.FW_revision.isEmpty());
}

void tst_SM_B::judges_the_copy_that_came_with_the_signal()
{
    Flow f;
    QVERIFY(f.start());
    f.entered.clear();

    // Emitted from another thread, as the worker does, while the main thread
    // is not looking; the worker's own record is overwritten after each
    // emission, as a worker that moved on to the next unit would.
    std::unique_ptr<QThread> emitter(QThread::create([&f] {
        // The emitting thread is not the one the flow lives in, so the signal is queued together
        // with its argument and handled later by the main thread.
        emit f.worker.sig_DevConn(other_product());
        f.worker.device_info = up_to_date();
        emit f.worker.sig_NoDevConn();
        f.worker.device_info = DFU::DeviceInfo();
        emit f.worker.sig_DevConn(upgradable());
        // By the time the first signal is handled, the worker's record says blank OTP. A flow that
        // looked there would go to B9 instead of B8.
        f.worker.device_info = blank_otp();
    }));
    emitter->start();
    // wait() blocks the main thread without running its event loop, so the three signals stay
    // queued until the emitter has finished.
    QVERIFY(emitter->wait(5000));

    // The retrying comparison runs the event loop, which now delivers the queued signals in order:
    // another product, unit gone, upgradable unit.
    QTRY_COMPARE(f.entered, (QStringList{"B8", "B1", "B2"}));
    QCOMPARE(f.flow.device_info.device_type, Device::Type::JADE);
    QCOMPARE(f.flow.device_info.FW_revision, QStringLiteral("1.3.0"));
}

void tst_SM_B::debug_output_in_order()
{
    Flow f;
    OutputCapture out(true);
    // Comes before start(), so that the output includes the first entry into B1.
    f.flow.enable_debug_output();
    QVERIFY(f.start());
    f.dev_conn(upgradable());
    f.send(QStringLiteral("DoDownload"));
    f.send(QStringLiteral("NoDevConn"));
    f.dev_conn(up_to_date());
    f.send(QStringLiteral("FwUploadedMatches"));
    f.send(QStringLiteral("NoDevConn"));
    f.dev_conn(blank_otp());
    QStringList lines = out.finish();

    // The text of the device record follows its first line; only the first
    // line is this flow's own.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString& l) {
                                   // The type check's own lines are kept as well, because their
                                   // place before the "Device connected" line shows that the
                                   // guards run before the transition acts.
                                   return !l.startsWith(QLatin1String("debug: ")) &&
                                          !l.startsWith(QLatin1String("info: ")) &&
                                          !l.startsWith(QLatin1String("device_has_valid_type"));
                               }),
                lines.end());

    const QString g = guard_line(1, 36);
    // Raw strings, as qDebug() puts quotes around a streamed QString. The signal's line stands
    // before the "entered" line, and the pair recurs at each return to B1.
    const QStringList b1 = {R"(debug: "SM_B: /sig_UpgradeImpossible")",
                            R"(debug: "SM_B: entered B1: No (DFU-SE) dev. conn.")"};
    const QString connected = QStringLiteral("info: Device connected with:");
    const QString device_connected = QStringLiteral(R"(debug: "SM_B: /sig_DeviceConnected")");
    QStringList expected;
    expected << "info: SM_B: Add connections to show emitted signals" << b1;
    expected << g << g << connected << device_connected << R"(debug: "SM_B: /sig_UpgradePossible")"
             << R"(debug: "SM_B: /sig_DifferingRevision")"
             << R"(debug: "SM_B: entered B2: Conn. to (DFU-SE) dev. with diff. FW rev.")";
    expected << R"(debug: "SM_B: /sig_DoDownload")"
             << R"(debug: "SM_B: entered B3: Upgrading FW")";
    expected << b1;
    // Three guard lines this time against two above, since the revision is now the same and the
    // decision takes one check more.
    expected << g << g << g << connected << device_connected << R"(debug: "SM_B: /sig_UploadingVerifying")"
             << R"(debug: "SM_B: entered B4: Uploading and verifying FW")";
    expected << R"(debug: "SM_B: /sig_FwMatches")"
             << R"(debug: "SM_B: entered B6: FW in dev. matches")";
    expected << b1;
    // B9 has no "entered" line.
    expected << connected << device_connected << R"(debug: "SM_B: /sig_UpgradeImpossible")"
             << R"(debug: "SM_B: /sig_DifferingRevision")";
    QCOMPARE(lines, expected);
    QCOMPARE(f.state(), QStringLiteral("B9"));
}

void tst_SM_B::device_connected_message_data()
{
    QTest::addColumn<DFU::DeviceInfo>("info");
    QTest::addColumn<QStringList>("message");

    // The record's text follows the literal after one blank, unquoted.
    QTest::newRow("upgradable") << upgradable()
                                << QStringList{"info: Device connected with:", " DeviceInfo:", "\tDevice type:\t36",
                                               "\tFW_revision:\t1.3.0", ""};
    QTest::newRow("another product") << other_product()
                                     << QStringList{"info: Device connected with:", " DeviceInfo:", "\tDevice type:\t3",
                                                    "\tFW_revision:\t2.0.0", ""};
    // A blank OTP lets even a record that is not valid leave B1, so the message must cope with
    // one. Its text is a single word without a line end, hence no empty last entry as in the rows
    // above.
    QTest::newRow("blank OTP, record not valid")
        << make_info(false, true, Device::Type::invalid, QString())
        << QStringList{"info: Device connected with:", " DeviceInfo:", "Invalid"};
}

void tst_SM_B::device_connected_message()
{
    QFETCH(DFU::DeviceInfo, info);
    QFETCH(QStringList, message);

    Flow f;
    QVERIFY(f.start());
    OutputCapture out(true);
    f.dev_conn(info);
    const QStringList lines = out.finish();

    // Guard lines may come before the message, so its start is searched for and not assumed to be
    // the first line.
    const int first = lines.indexOf(QStringLiteral("info: Device connected with:"));
    QVERIFY2(first >= 0, qPrintable(lines.join('\n')));
    // mid() returns fewer entries if the output ends early, so a message cut short fails the
    // comparison without reading past the list.
    QCOMPARE(lines.mid(first, message.size()), message);
    // Nothing else of the message follows.
    QCOMPARE(lines.size(), first + message.size());
}

// Flows side by side, one per unit, each judge by the firmware they were made with.
void tst_SM_B::flows_side_by_side_judge_by_their_own_firmware()
{
    Flow jade;
    Flow mrbl(Device::Type::MRBL, QStringLiteral("2.0.0"));
    QVERIFY(jade.start());
    QVERIFY(mrbl.start());

    OutputCapture out;
    jade.dev_conn(other_product());
    mrbl.dev_conn(other_product());
    QCOMPARE(jade.state(), QStringLiteral("B8"));
    QCOMPARE(mrbl.state(), QStringLiteral("B4"));
    jade.send("NoDevConn");
    jade.dev_conn(up_to_date());
    QCOMPARE(jade.state(), QStringLiteral("B4"));
    const QStringList lines = out.finish();
    const QString mrbl_line = QStringLiteral("device_has_valid_type(3): valid 1, device_type: 3");
    QCOMPARE(lines, (QStringList{guard_line(1, 3), mrbl_line, mrbl_line, mrbl_line, guard_line(1, 36),
                                 guard_line(1, 36), guard_line(1, 36)}));
}

void tst_SM_B::follows_every_read_while_units_are_exchanged()
{
    UnitRig rig;
    QVERIFY(rig.valid());
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));

    WorkerRecorder sent;
    Flow f;
    sent.attach(&f.worker);
    f.worker.rescan_pause_ms = 20;
    f.worker.poll_interval_ms = 20;
    f.worker.image = DFU::make_FW_Image(UnitRig::firmware_bin());

    struct Seen
    {
        QString state;
        DFU::DeviceInfo info;
    };
    QList<Seen> seen;
    QObject::connect(f.flow.B2, &QState::entered, f.flow.B2, [&] { seen << Seen{"B2", f.flow.device_info}; });
    QObject::connect(f.flow.B8, &QState::entered, f.flow.B8, [&] { seen << Seen{"B8", f.flow.device_info}; });
    // The main thread lags behind: while the flow handles one read, the
    // worker has already read the next unit.
    QObject::connect(&f.flow, &SM_B::sig_DeviceConnected, &f.flow, [] { QThread::msleep(60); });

    const int exchanges = 12;
    std::unique_ptr<QThread> exchanger(QThread::create([&] {
        for (int i = 1; i <= exchanges; ++i) {
            if (!QTest::qWaitFor([&] { return sent.count("DevConn") >= i; }, 15000))
                return;
            const bool other = i % 2 == 1;
            rig.exchange_unit("u1", QStringLiteral("3276365C%1").arg(i + 1, 4, 10, QLatin1Char('0')),
                              other ? "MRBL" : "JADE", other ? "2.0.0" : "1.3.0");
        }
    }));

    OutputCapture quiet;
    QVERIFY(f.start());
    f.worker.start();
    exchanger->start();
    QVERIFY(QTest::qWaitFor([&] { return exchanger->isFinished(); }, 60000));
    QVERIFY(QTest::qWaitFor([&] { return sent.count("DevConn") == exchanges + 1; }, 15000));
    QVERIFY(QTest::qWaitFor([&] { return seen.size() == exchanges + 1; }, 15000));
    f.worker.do_stop();
    QVERIFY(f.worker.wait(1000));
    quiet.finish();

    // Every read reached the flow, in order, with exactly its own values,
    // and led where those values lead.
    const QList<DFU::DeviceInfo> reads = sent.devices();
    QCOMPARE(seen.size(), reads.size());
    for (int i = 0; i < reads.size(); ++i) {
        QCOMPARE(seen[i].info.device_type, reads[i].device_type);
        QCOMPARE(seen[i].info.FW_revision, reads[i].FW_revision);
        const bool other = i % 2 == 1;
        QCOMPARE(seen[i].info.device_type, other ? Device::Type::MRBL : Device::Type::JADE);
        QCOMPARE(seen[i].state, other ? QStringLiteral("B8") : QStringLiteral("B2"));
    }
}

// Supplies a main() with a QCoreApplication, whose event loop the state machine and the queued
// signals need, without requiring a display.
QTEST_GUILESS_MAIN(tst_SM_B)
#include "tst_sm_b.moc"
