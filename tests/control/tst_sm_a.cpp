// The device worker against the real, embedded dfu-util over virtual units
// that are plugged in, exchanged and pulled while the worker runs.

#include "control/sm_a.h"
#include "dfu/runner.h"
#include "embedded_dfu_util.h"
#include "log_capture.h"
#include "output_capture.h"
#include "unit_rig.h"
#include "usb_watch/usb_watch.h"
#include "waits.h"
#include "worker_recorder.h"

#include <QTemporaryDir>
#include <QVersionNumber>
#include <QtTest>

#include <atomic>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

Q_DECLARE_METATYPE(Device::Type)

namespace {

// The worker alone over the virtual unit: a second is far beyond any of its runs
constexpr int worker_run_limit_ms = 1000;

bool wait_until(const std::function<bool()>& condition, int ms = 15000)
{
    return QTest::qWaitFor(condition, ms);
}

// A worker with short intervals and a record of its signals. The record is
// made before the worker and outlives its thread.
struct Worker
{
    WorkerRecorder rec;
    QTemporaryDir dir;
    SM_A w;

    explicit Worker(int rescan_pause_ms = 50, int poll_interval_ms = 50)
        : w(DFU::make_FW_Image(UnitRig::firmware_bin()), dir.filePath("uploaded_FW.bin"))
    {
        w.rescan_pause_ms = rescan_pause_ms;
        w.poll_interval_ms = poll_interval_ms;
        rec.attach(&w);
    }
    ~Worker()
    {
        w.do_stop();
        w.wait();
    }

    QString uploaded() const { return dir.filePath("uploaded_FW.bin"); }

    bool stop()
    {
        w.do_stop();
        return w.wait(1000);
    }
};

// Runs an action once on the worker's thread, inside the first info message it logs after it began to read a unit:
// a point in the middle of the read that no signal marks.
class DuringTheRead
{
public:
    DuringTheRead(SM_A* worker_, std::function<void()> action_)
        : worker(worker_)
        , action(std::move(action_))
    {
        self() = this;
        began = QObject::connect(
            worker, &SM_A::sig_readingInfo, worker, [this] { armed = true; }, Qt::DirectConnection);
        previous = qInstallMessageHandler(&DuringTheRead::handler);
    }
    ~DuringTheRead()
    {
        qInstallMessageHandler(previous);
        QObject::disconnect(began);
        self() = nullptr;
    }

    std::atomic<bool> done{false};

private:
    static DuringTheRead*& self()
    {
        static DuringTheRead* current = nullptr;
        return current;
    }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        DuringTheRead* me = self();
        if (me->previous)
            me->previous(type, context, text);
        if (type == QtInfoMsg && me->armed && !me->done && QThread::currentThread() == me->worker) {
            me->action();
            me->done = true;
        }
    }

    SM_A* worker;
    std::function<void()> action;
    QMetaObject::Connection began;
    std::atomic<bool> armed{false};
    QtMessageHandler previous = nullptr;
};

// A directory of its own in place of /dev/bus/usb, for the workers made while it lives.
struct BusNodes
{
    QTemporaryDir dir;
    BusNodes() { DFU::UsbWatch::set_directory(dir.path()); }
    ~BusNodes() { DFU::UsbWatch::set_directory(QStringLiteral("/dev/bus/usb")); }
    bool add(const QString& node) const { return UnitRig::write(dir.filePath(node), QByteArray()); }
    bool remove(const QString& node) const { return QFile::remove(dir.filePath(node)); }
};

} // namespace

class tst_SM_A : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void construction();
    void commands_under_the_lock();
    void first_scan_without_the_pause();
    void two_units_are_no_unit();
    void reads_a_new_unit_once_data();
    void reads_a_new_unit_once();
    void exchanged_unit_is_read_without_restart_data();
    void exchanged_unit_is_read_without_restart();
    void exchanged_unit_does_not_inherit_the_revision();
    void unreadable_unit_waits_in_A7();
    void claimed_between_the_two_reads_is_read_again();
    void stays_away_while_only_that_unit_is_listed_data();
    void stays_away_while_only_that_unit_is_listed();
    void stay_in_A7_ends_data();
    void stay_in_A7_ends();
    void download_then_read_again();
    void reports_what_it_learns_data();
    void reports_what_it_learns();
    void busy_unit_is_read_once_free();
    void failed_write_is_reported();
    void helper_that_cannot_run_is_reported();
    void verification_data();
    void verification();
    void command_belongs_to_its_unit_data();
    void command_belongs_to_its_unit();
    void write_rests_on_the_identity_accepted_data();
    void write_rests_on_the_identity_accepted();
    void hung_listing_is_ended_and_tried_again();
    void hung_read_is_tried_a_few_times();
    void hung_read_back_is_tried_a_few_times();
    void hung_write_is_ended_as_failed();
    void written_unit_is_listed_often_until_it_is_back();
    void change_of_the_bus_wakes_the_worker();
    void unit_just_plugged_in_may_be_refused_a_while();
    void refusal_first_listed_may_pass_without_a_watch();
    void debug_output();
    void debug_output_of_workers_side_by_side();
    void stop_in_every_state_data();
    void stop_in_every_state();
    void stop_during_a_write_data();
    void stop_during_a_write();
    void destructor_ends_the_thread_data();
    void destructor_ends_the_thread();
};

void tst_SM_A::initTestCase()
{
    QVERIFY2(QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).exists(), "the virtual unit is not built");
    QVERIFY(QFileInfo(QStringLiteral(QUORVEL_EMBED_DIR "/dfu-util")).isExecutable());
    QVERIFY(QFileInfo(UnitRig::firmware_bin()).size() > 0);
}

void tst_SM_A::construction()
{
    SM_A w(DFU::FW_Image{QByteArray("image"), QStringLiteral("b.bin"), false}, QStringLiteral("c.bin"));
    QCOMPARE(w.image.bytes, QByteArray("image"));
    QCOMPARE(w.image.path, QStringLiteral("b.bin"));
    QCOMPARE(w.uploaded_FW_bin_path, QStringLiteral("c.bin"));
    QCOMPARE(w.rescan_pause_ms, 200);
    QCOMPARE(w.poll_interval_ms, 200);
    QCOMPARE(w.get_command(), SM_A::none);
    QCOMPARE(w.is_stopping(), false);
    QVERIFY(w.current_serial.isEmpty());
    QVERIFY(!w.isRunning());

    // The signals in their declared order.
    const QStringList expected = {"sig_NoDevConn()",          "sig_DevConn(DFU::DeviceInfo)",
                                  "sig_scanning()",           "sig_readingInfo()",
                                  "sig_DeviceError(QString)", "sig_FwDownloading()",
                                  "sig_FwDownloaded()",       "sig_FwUploading()",
                                  "sig_FwUploadedDiffers()",  "sig_FwUploadedMatches()",
                                  "sig_A0_entered()",         "sig_A1_entered()",
                                  "sig_A2_entered()",         "sig_A3_entered()",
                                  "sig_A4_entered()",         "sig_A5_entered()",
                                  "sig_A6_entered()",         "sig_A7_entered()",
                                  "sig_FwProgress(int)",      "sig_CommandDropped()",
                                  "sig_Problem(Problem)",     "sig_FwRunStarted()"};
    const QMetaObject* mo = w.metaObject();
    QStringList actual;
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
        actual << QString::fromLatin1(mo->method(i).methodSignature());
    QCOMPARE(actual, expected);
}

void tst_SM_A::commands_under_the_lock()
{
    SM_A w{DFU::FW_Image(), QString()};
    w.set_command(SM_A::download, 0);
    QCOMPARE(w.get_command(), SM_A::download);
    w.set_command(SM_A::upload_and_verify, 0);
    QCOMPARE(w.get_command(), SM_A::upload_and_verify);
    w.do_stop();
    QCOMPARE(w.is_stopping(), true);
    // A stopped worker that never ran keeps its command; only the loop
    // clears it.
    QCOMPARE(w.get_command(), SM_A::upload_and_verify);
}

void tst_SM_A::first_scan_without_the_pause()
{
    UnitRig rig;
    // The pause is far longer than the test: a second scan would show it was not taken. Workers side by side each
    // list at once the first time; one told that it has listed before waits first.
    Worker a(600000, 50);
    Worker b(600000, 50);
    Worker listed(600000, 50);
    listed.w.listed_before = true;
    a.w.start();
    b.w.start();
    listed.w.start();
    QVERIFY(wait_until([&] { return a.rec.count("NoDevConn") == 2 && b.rec.count("NoDevConn") == 2; }));
    QVERIFY(wait_until([&] { return listed.rec.count("NoDevConn") == 1; }));
    QVERIFY(a.stop());
    QVERIFY(b.stop());
    QVERIFY(listed.stop());
    const QStringList once = {"A0", "A1", "NoDevConn", "A2", "scanning", "A0", "A1", "NoDevConn"};
    QCOMPARE(a.rec.all(), once);
    QCOMPARE(b.rec.all(), once);
    QCOMPARE(listed.rec.all(), (QStringList{"A0", "A1", "NoDevConn"}));
}

void tst_SM_A::two_units_are_no_unit()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.add_unit("u2", "3276365C0002", "JADE", "1.3.0"));
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("A2") >= 4; }));
    QVERIFY(t.stop());

    const QStringList events = t.rec.all();
    const QStringList pass = {"A0", "A1", "NoDevConn", "A2", "scanning"};
    for (int i = 0; i < events.size(); ++i)
        QCOMPARE(events[i], pass[i % pass.size()]);
    QVERIFY(t.rec.devices().isEmpty());
}

void tst_SM_A::reads_a_new_unit_once_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<Device::Type>("device_type");
    QTest::addColumn<QString>("FW_revision");
    QTest::addColumn<bool>("FW_valid");

    QTest::newRow("older firmware") << "JADE"
                                    << "1.3.0" << false << Device::Type::JADE << "1.3.0" << true;
    QTest::newRow("embedded firmware") << "JADE"
                                       << "embedded" << false << Device::Type::JADE << "1.4.2" << true;
    QTest::newRow("other product") << "MRBL"
                                   << "2.0.0" << false << Device::Type::MRBL << "2.0.0" << true;
    QTest::newRow("erased flash") << "JADE"
                                  << "" << false << Device::Type::JADE << "" << false;
    QTest::newRow("blank OTP") << "JADE"
                               << "1.3.0" << true << Device::Type::invalid << "" << false;
}

void tst_SM_A::reads_a_new_unit_once()
{
    QFETCH(QString, type);
    QFETCH(QString, revision);
    QFETCH(bool, blank);
    QFETCH(Device::Type, device_type);
    QFETCH(QString, FW_revision);
    QFETCH(bool, FW_valid);

    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", type, revision, blank));
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("A4") >= 4; }));
    QVERIFY(t.stop());

    const QStringList events = t.rec.all();
    const int first = events.indexOf("DevConn");
    QVERIFY(first > 0);
    QCOMPARE(events.mid(first - 4, 6), (QStringList{"A2", "scanning", "readingInfo", "NoDevConn", "DevConn", "A4"}));
    // The same unit is listed again and again but never read again.
    const QStringList idle = events.mid(first + 2);
    for (int i = 0; i < idle.size(); ++i)
        QCOMPARE(idle[i], (QStringList{"A2", "scanning", "A4"}[i % 3]));

    QCOMPARE(t.rec.devices().size(), 1);
    const DFU::DeviceInfo info = t.rec.devices().front();
    QVERIFY(info.valid);
    QCOMPARE(info.OTP.blank, blank);
    QCOMPARE(info.device_type, device_type);
    QCOMPARE(info.FW_revision, FW_revision);
    QCOMPARE(info.FW.valid, FW_valid);
    QCOMPARE(t.w.current_serial, QStringLiteral("3276365C0001"));
}

void tst_SM_A::exchanged_unit_is_read_without_restart_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<bool>("next_devnum");

    QTest::newRow("another serial") << "3276365C0002" << false;
    // a new enumeration between two listings: the unit replugged, or another in its place with a cloned serial
    QTest::newRow("the same serial at the next device number") << "3276365C0001" << true;
}

void tst_SM_A::exchanged_unit_is_read_without_restart()
{
    QFETCH(QString, serial);
    QFETCH(bool, next_devnum);

    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    const int mark = t.rec.size();
    const int devnum = t.rec.devices().front().devnum;
    LogCapture log;
    QVERIFY(rig.exchange_unit("u1", serial, "MRBL", "2.0.0"));
    if (next_devnum)
        QVERIFY(rig.set_file("u1", "address", QByteArray::number(devnum + 1)));
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 2; }));
    QVERIFY(t.stop());
    QCOMPARE(log.containing("is listed with the device number").size(), next_devnum ? 1 : 0);

    const QStringList after = t.rec.since(mark);
    QVERIFY2(!after.contains("A0"), qPrintable(after.join(' ')));
    const int second = after.indexOf("DevConn");
    QCOMPARE(after.mid(second - 4, 5), (QStringList{"A2", "scanning", "readingInfo", "NoDevConn", "DevConn"}));
    QCOMPARE(t.rec.devices().at(1).device_type, Device::Type::MRBL);
    QCOMPARE(t.rec.devices().at(1).FW_revision, QStringLiteral("2.0.0"));
}

void tst_SM_A::exchanged_unit_does_not_inherit_the_revision()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    QCOMPARE(t.rec.devices().at(0).FW_revision, QStringLiteral("1.3.0"));
    // the same product with an erased flash: its firmware block is rejected, so it has no revision of its own
    QVERIFY(rig.exchange_unit("u1", "3276365C0002", "JADE", ""));
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 2; }));
    QVERIFY(t.stop());
    QVERIFY(!t.rec.since(0).mid(t.rec.since(0).indexOf("DevConn")).contains("A0"));
    const DFU::DeviceInfo second = t.rec.devices().at(1);
    QVERIFY(second.valid);
    QVERIFY(!second.FW.valid);
    QCOMPARE(second.FW_revision, QString());
}

void tst_SM_A::unreadable_unit_waits_in_A7()
{
    UnitRig rig;
    // Listed, but every upload loses the unit at once; it is back at once.
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file("u1", "leave-ms", "0"));
    QVERIFY(rig.set_file("u1", "fault-vanish-upload", "0"));
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("A7") == 1 && t.rec.all().endsWith("scanning"); }));
    QCOMPARE(t.rec.all().mid(t.rec.all().indexOf("readingInfo"), 5),
             (QStringList{"readingInfo", "NoDevConn", "DeviceError", "A7", "scanning"}));
    QVERIFY(!t.rec.messages().front().isEmpty());

    // While it stays the one unit listed, the worker stays away from it,
    // pass after pass: it lists the units and does nothing else.
    const int mark = t.rec.size();
    QVERIFY(wait_until([&] { return t.rec.since(mark).count("scanning") >= 10; }));
    const QStringList passes = t.rec.since(mark);
    QVERIFY2(passes.count("scanning") == passes.size(), qPrintable(passes.join(' ')));

    QVERIFY(rig.remove_unit("u1"));
    QVERIFY(wait_until([&] { return t.rec.since(mark).count("A2") >= 2; }));
    // the first listing without the unit ends the stay
    const QStringList after = t.rec.since(mark);
    const int left = after.indexOf("A0");
    QVERIFY2(left >= passes.size() && after.mid(0, left).count("scanning") == left, qPrintable(after.join(' ')));
    QCOMPARE(after.mid(left, 3), (QStringList{"A0", "A1", "NoDevConn"}));

    // Back again: read again, and fails again.
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file("u1", "leave-ms", "0"));
    QVERIFY(rig.set_file("u1", "fault-vanish-upload", "0"));
    QVERIFY(wait_until([&] { return t.rec.count("A7") == 2; }));
    QVERIFY(t.stop());
    QCOMPARE(t.rec.count("DeviceError"), 2);
    QCOMPARE(t.rec.count("DevConn"), 0);
}

// Another program claims the unit between the read of its OTP block and that of its flash head: the read fails as
// busy, and the unit is read again once it is free, as at its first read; never taken for one without firmware.
void tst_SM_A::claimed_between_the_two_reads_is_read_again()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QTemporaryDir wrapper;
    const QString program = wrapper.filePath("dfu-util");
    // the first read of the head holds the unit's claim itself, as another program would
    const QByteArray body = "#!/bin/sh\ncase \"$*\" in *0x08000000:2048*)\n"
                            "    if mkdir '" +
                            QFile::encodeName(wrapper.filePath("claimed")) + "' 2>/dev/null; then exec 9>>'" +
                            QFile::encodeName(rig.path("u1")) + "/.claim' && flock -n 9; fi ;;\nesac\nexec '" +
                            QFile::encodeName(QStringLiteral(QUORVEL_EMBED_DIR)) + "/dfu-util' \"$@\"\n";
    QVERIFY(file_io::write_file(program, body));
    QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    DFU::Command::path = wrapper.path();
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    QVERIFY(t.stop());
    QVERIFY(QFileInfo::exists(wrapper.filePath("claimed")));
    QCOMPARE(t.rec.reports(), QStringList{"busy"});
    QCOMPARE(t.rec.count("readingInfo"), 2);
    QCOMPARE(t.rec.devices().front().FW_revision, QStringLiteral("1.3.0"));
    QVERIFY(t.rec.devices().front().FW.valid);
}

void tst_SM_A::stays_away_while_only_that_unit_is_listed_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<bool>("stays");

    QTest::newRow("the unit alone") << 0 << QStringList{"3276365C0001"} << true;
    QTest::newRow("no unit") << 1 << QStringList() << false;
    QTest::newRow("another serial in its place") << 0 << QStringList{"3276365C0002"} << false;
    QTest::newRow("another unit beside it") << 1 << QStringList{"3276365C0001", "3276365C0002"} << false;
    QTest::newRow("a listing that failed") << 1 << QStringList{"3276365C0001"} << false;
    QTest::newRow("the serial in another case") << 0 << QStringList{"3276365c0001"} << false;
}

void tst_SM_A::stays_away_while_only_that_unit_is_listed()
{
    QFETCH(int, code);
    QFETCH(QStringList, listed);
    QFETCH(bool, stays);

    DFU::ScanResult scan;
    scan.code = code;
    for (const QString& serial : listed)
        scan.devices.push_back({serial, 5});
    QCOMPARE(SM_A::lists_only(scan, QStringLiteral("3276365C0001")), stays);
}

void tst_SM_A::stay_in_A7_ends_data()
{
    QTest::addColumn<QString>("change");

    QTest::newRow("unplugged") << "unplugged";
    // in its place before any listing saw the bus without it: the one unit listed is no longer the one stayed away from
    QTest::newRow("another serial in its place") << "another serial";
    QTest::newRow("another unit beside it") << "beside";
}

// The worker stays away from a unit that failed while it is the one unit listed, and no longer once the listing
// shows anything else; then it reads what is there.
void tst_SM_A::stay_in_A7_ends()
{
    QFETCH(QString, change);

    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file("u1", "leave-ms", "0"));
    QVERIFY(rig.set_file("u1", "fault-vanish-upload", "0"));
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("A7") == 1 && t.rec.all().endsWith("scanning"); }));
    const int mark = t.rec.size();
    QVERIFY(wait_until([&] { return t.rec.since(mark).count("scanning") >= 2; }));
    QCOMPARE(t.rec.since(mark).count("A0"), 0);

    if (change == "unplugged") {
        QVERIFY(rig.remove_unit("u1"));
    } else if (change == "another serial") {
        // added first, so that no listing finds the bus empty
        QVERIFY(rig.add_unit("u2", "3276365C0002", "JADE", "1.3.0"));
        QVERIFY(rig.remove_unit("u1"));
    } else {
        QVERIFY(rig.add_unit("u2", "3276365C0002", "JADE", "1.3.0"));
    }
    QVERIFY(wait_until([&] { return t.rec.since(mark).contains("A0"); }));
    if (change == "another serial") {
        // the unit now there is read, and it answers
        QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
        QCOMPARE(t.rec.devices().back().serial, QStringLiteral("3276365C0002"));
    }
    QVERIFY(t.stop());
}

void tst_SM_A::download_then_read_again()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file("u1", "leave-ms", "300"));
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    const int mark = t.rec.size();
    t.w.set_command(SM_A::download, t.rec.devices().back().read_id);
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 2; }));
    QCOMPARE(t.w.get_command(), SM_A::none);
    QVERIFY(t.stop());
    // a good write reports no failure, and the unit away while it restarts is no news
    QCOMPARE(t.rec.reports(), QStringList());

    QStringList after = t.rec.since(mark);
    const int down = after.indexOf("A5");
    QVERIFY(down >= 0);
    QCOMPARE(after.mid(down, 6), (QStringList{"A5", "FwDownloading", "FwDownloaded", "A0", "A1", "NoDevConn"}));
    // The unit is away for a while, then read as a new one, same serial
    // and all.
    QVERIFY(after.indexOf("readingInfo") > down);
    QCOMPARE(t.rec.devices().at(1).FW_revision, QStringLiteral("1.4.2"));
    const QByteArray image = UnitRig::read(UnitRig::firmware_bin());
    QCOMPARE(rig.flash("u1").left(image.size()), image);
}

void tst_SM_A::reports_what_it_learns_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("second_unit");
    QTest::addColumn<QString>("report");

    QTest::newRow("several units") << QString() << true << "several_units";
    QTest::newRow("access denied") << "fault-access-denied" << false << "access_denied";
    // an empty flash.bin: the unit does not open (LIBUSB_ERROR_IO); a dfu-util that gives no reason makes it look
    // like access denied
    QTest::newRow("unit does not open") << "flash.bin" << false
                                        << (embedded_dfu_util::says_why_it_cannot_open() ? "open_fails"
                                                                                         : "access_denied");
    QTest::newRow("read-protected") << "read-protected" << false << "read_protected";
}

// Each failure is told once while it lasts, and the empty bus after it once.
void tst_SM_A::reports_what_it_learns()
{
    QFETCH(QString, fault);
    QFETCH(bool, second_unit);
    QFETCH(QString, report);

    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    if (!fault.isEmpty())
        QVERIFY(rig.set_file("u1", fault, QByteArray()));
    if (second_unit)
        QVERIFY(rig.add_unit("u2", "3276365C0002", "JADE", "1.3.0"));
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return !t.rec.reports().isEmpty(); }));
    QVERIFY(wait_until([&] { return t.rec.count("A2") >= 6 || t.rec.count("A7") >= 1; }));
    // and is told no more, listing after listing
    const int listed = t.rec.count("scanning");
    QVERIFY(wait_until([&] { return t.rec.count("scanning") >= listed + 5; }));
    QCOMPARE(t.rec.reports(), QStringList{report});
    QCOMPARE(t.rec.count("DevConn"), 0);
    if (report == "read_protected") {
        // the fault state, and the unit is left as it is: unprotecting would erase it
        QCOMPARE(t.rec.count("A7"), 1);
        QCOMPARE(t.rec.count("DeviceError"), 1);
        QVERIFY(QFileInfo::exists(rig.path("u1") + "/read-protected"));
    }

    QVERIFY(rig.remove_all_units());
    QVERIFY(wait_until([&] { return t.rec.reports().size() == 2; }));
    QVERIFY(t.stop());
    QCOMPARE(t.rec.reports(), (QStringList{report, "none"}));
}

// Another program holds the unit's interface: listing works, the read does not; the worker says so once and reads
// the unit as soon as it is free, without keeping away from it as from a faulty one.
void tst_SM_A::busy_unit_is_read_once_free()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    const QByteArray claim = QFile::encodeName(rig.path("u1") + "/.claim");
    const int fd = ::open(claim.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);

    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.reports() == QStringList{"busy"}; }));
    QVERIFY(wait_until([&] { return t.rec.count("readingInfo") >= 3; }));
    QCOMPARE(t.rec.reports(), QStringList{"busy"});
    QCOMPARE(t.rec.count("DevConn"), 0);
    QCOMPARE(t.rec.count("A7"), 0);

    ::close(fd);
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    QVERIFY(t.stop());
    QCOMPARE(t.rec.devices().front().serial, QStringLiteral("3276365C0001"));
    QCOMPARE(t.rec.reports(), QStringList{"busy"});
}

void tst_SM_A::failed_write_is_reported()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file("u1", "fault-download-error", "1 6"));
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    t.w.set_command(SM_A::download, t.rec.devices().back().read_id);
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 2; }));
    QVERIFY(t.stop());
    // told before the end of the write, so that the window has the word before the unit is looked for again
    QCOMPARE(t.rec.reports(), QStringList{"write_failed"});
    QCOMPARE(t.rec.count("FwDownloaded"), 1);
}

void tst_SM_A::helper_that_cannot_run_is_reported()
{
    UnitRig rig;
    // Set before the thread starts: the worker reads it alongside.
    DFU::Command::path = rig.path("no-such-directory");
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.reports() == QStringList{"helper_fails"}; }));
    QVERIFY(wait_until([&] { return t.rec.count("A2") >= 3; }));
    QVERIFY(t.stop());
    // told once, however often the listing cannot start
    QCOMPARE(t.rec.reports(), QStringList{"helper_fails"});
}

void tst_SM_A::verification_data()
{
    QTest::addColumn<QString>("revision");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("fault_value");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<bool>("unit_stays");
    // the first problem told after the result: a flash that was not read back whole is not said to differ
    QTest::addColumn<QString>("told");

    QTest::newRow("same image") << "embedded"
                                << "" << QByteArray() << true << true << "";
    QTest::newRow("older image") << "1.3.0"
                                 << "" << QByteArray() << false << true << "";
    QTest::newRow("one byte read back wrong") << "embedded"
                                              << "fault-readback" << QByteArray("0x8000") << false << true << "";
    QTest::newRow("unit lost during read-back")
        << "embedded"
        << "fault-vanish-upload" << QByteArray("10") << false << false << "not_read_back";
}

void tst_SM_A::verification()
{
    QFETCH(QString, revision);
    QFETCH(QString, fault);
    QFETCH(QByteArray, fault_value);
    QFETCH(bool, matches);
    QFETCH(bool, unit_stays);
    QFETCH(QString, told);

    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", revision));
    QVERIFY(rig.set_file("u1", "leave-ms", "60000"));
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    if (!fault.isEmpty())
        QVERIFY(rig.set_file("u1", fault, fault_value));
    const int mark = t.rec.size();
    t.w.set_command(SM_A::upload_and_verify, t.rec.devices().back().read_id);
    const QString result = matches ? QStringLiteral("FwUploadedMatches") : QStringLiteral("FwUploadedDiffers");
    QVERIFY(wait_until([&] { return t.rec.since(mark).count("A4") >= 2 || t.rec.since(mark).contains("A0"); }));
    QVERIFY(t.stop());
    QCOMPARE(t.w.get_command(), SM_A::none);

    const QStringList after = t.rec.since(mark);
    const int v = after.indexOf("A6");
    QVERIFY(v >= 0);
    QCOMPARE(after.mid(v, 5), (QStringList{"A6", "FwUploading", result, "A2", "scanning"}));
    QVERIFY(!after.contains(matches ? "FwUploadedDiffers" : "FwUploadedMatches"));
    if (unit_stays) {
        // Verified units are not read again.
        QCOMPARE(after.mid(v + 5, 1), QStringList{"A4"});
        QVERIFY(!after.contains("readingInfo"));
    }
    if (matches)
        QCOMPARE(UnitRig::read(t.uploaded()), UnitRig::read(UnitRig::firmware_bin()));
    QCOMPARE(t.rec.reports().value(0), told);
}

void tst_SM_A::command_belongs_to_its_unit_data()
{
    // The read the command is given for: the one the worker reported, one it has not made, or none.
    QTest::addColumn<QString>("given_for");
    QTest::addColumn<bool>("unit_lost_first");
    QTest::addColumn<bool>("read_again");
    QTest::addColumn<bool>("carried_out");

    QTest::newRow("the unit held") << "reported" << false << false << true;
    QTest::newRow("another read than the one held") << "another read" << false << false << false;
    QTest::newRow("a unit lost before the command came") << "reported" << true << false << false;
    // what the flow knew of the unit went with it: the unit read again is judged afresh
    QTest::newRow("a lost unit being read again under its serial") << "reported" << true << true << false;
    QTest::newRow("no unit named") << "none" << false << false << false;
}

// A command is carried out on the unit it was given for, at once, or not at
// all; the unit that comes next never receives it.
void tst_SM_A::command_belongs_to_its_unit()
{
    QFETCH(QString, given_for);
    QFETCH(bool, unit_lost_first);
    QFETCH(bool, read_again);
    QFETCH(bool, carried_out);

    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "embedded"));
    // Unless the unit is to be lost, a poll interval far longer than the test:
    // only a command that wakes the wait is taken.
    Worker t(50, unit_lost_first ? 50 : 600000);
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1 && t.rec.all().endsWith("A4"); }));
    if (unit_lost_first) {
        QVERIFY(rig.remove_unit("u1"));
        QVERIFY(wait_until([&] { return t.rec.count("A0") >= 2; }));
    }
    const int mark = t.rec.size();
    const DFU::DeviceInfo accepted = t.rec.devices().back();
    QCOMPARE(accepted.read_id, 1);
    int read_id = accepted.read_id;
    // the log names the unit of a read the worker reported, and otherwise the read
    QString unit = "the unit \"" + accepted.serial + "\"";
    if (given_for == "another read") {
        read_id += 1;
        unit = "the read 2";
    } else if (given_for == "none") {
        read_id = 0;
        unit = "the read 0";
    }
    LogCapture log;
    if (read_again) {
        DuringTheRead during(&t.w, [&] { t.w.set_command(SM_A::upload_and_verify, read_id); });
        QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "embedded"));
        QVERIFY(wait_until([&] { return during.done.load(); }));
    } else {
        t.w.set_command(SM_A::upload_and_verify, read_id);
    }
    if (carried_out) {
        QVERIFY(wait_until([&] { return t.rec.count("FwUploadedMatches") == 1; }));
        QCOMPARE(t.rec.since(mark).mid(0, 3), (QStringList{"A6", "FwUploading", "FwUploadedMatches"}));
        QVERIFY(!t.rec.all().contains("CommandDropped"));
        QVERIFY(log.containing("Dropped the command").isEmpty());
    } else {
        QVERIFY(wait_until([&] { return t.rec.count("CommandDropped") == 1; }));
        QCOMPARE(log.texts_of(QtInfoMsg).filter("Dropped the command upload_and_verify for " + unit + ":").size(), 1);
        if (read_again) {
            // Dropped as the unit read again is held, before the flow hears of that read: a new read is a new unit.
            QVERIFY(log.contains("the unit it was given for was lost"));
            const QStringList since = t.rec.since(mark);
            const int dropped_at = since.indexOf("CommandDropped");
            QVERIFY(dropped_at >= 0);
            QCOMPARE(since.mid(dropped_at, 3), (QStringList{"CommandDropped", "DevConn", "A4"}));
            QCOMPARE(t.rec.count("DevConn"), 2);
            QCOMPARE(t.rec.devices().back().serial, QStringLiteral("3276365C0001"));
            QCOMPARE(t.rec.devices().back().read_id, 2);
        } else if (unit_lost_first) {
            // The next unit is read as a new one and does not get the command.
            QVERIFY(rig.add_unit("u2", "3276365C0002", "JADE", "embedded"));
            QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 2 && t.rec.all().endsWith("A4"); }));
        } else {
            // The unit held is reported again, so that a flow that waited for the command judges it afresh.
            QCOMPARE(t.rec.since(mark).mid(0, 2), (QStringList{"CommandDropped", "DevConn"}));
            QCOMPARE(t.rec.devices().back().serial, QStringLiteral("3276365C0001"));
        }
        QVERIFY(!t.rec.all().contains("A6"));
    }
    QCOMPARE(t.w.get_command(), SM_A::none);
    QVERIFY(t.stop());
    // a verification that is not carried out wrote nothing either: the window has nothing to say of it
    QVERIFY(!t.rec.reports().contains("not_written"));
}

void tst_SM_A::write_rests_on_the_identity_accepted_data()
{
    // What is put in the place of the unit read between its read and the click: nothing, a unit of the given
    // product with the same serial (at the same device number, or at the next one as a new enumeration gets), or
    // nothing at all.
    QTest::addColumn<QString>("in_its_place");
    QTest::addColumn<bool>("next_devnum");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("why");

    const bool numbered = embedded_dfu_util::version() >= QVersionNumber(0, 10);
    const QString identity = QStringLiteral("the unit attached has another identity than the one accepted");
    const QString unread = QStringLiteral("the unit it was given for could not be read again");
    QTest::newRow("the unit accepted") << "" << false << true << "";
    QTest::newRow("another product, same device number") << "MRBL" << false << false << identity;
    QTest::newRow("another product, next device number") << "MRBL" << true << false << (numbered ? unread : identity);
    // The same identity record: only the device number tells it apart, where dfu-util can match it.
    QTest::newRow("the same product, next device number") << "JADE" << true << !numbered << (numbered ? unread : "");
    QTest::newRow("the unit gone") << "gone" << false << false << unread;
}

// The write reads the unit's OTP block again just before it starts: a unit with the same serial put in the place of
// the one the flow accepted is never written, and is judged afresh.
void tst_SM_A::write_rests_on_the_identity_accepted()
{
    QFETCH(QString, in_its_place);
    QFETCH(bool, next_devnum);
    QFETCH(bool, written);
    QFETCH(QString, why);

    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    // A poll interval far longer than the test: nothing is listed between the change and the command.
    Worker t(50, 600000);
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1 && t.rec.all().endsWith("A4"); }));
    const DFU::DeviceInfo accepted = t.rec.devices().back();
    QVERIFY(accepted.devnum > 0);
    if (in_its_place == "gone") {
        QVERIFY(rig.remove_unit("u1"));
    } else if (!in_its_place.isEmpty()) {
        QVERIFY(rig.exchange_unit("u1", accepted.serial, in_its_place, "2.0.0"));
        if (next_devnum)
            QVERIFY(rig.set_file("u1", "address", QByteArray::number(accepted.devnum + 1)));
    }
    const QByteArray flash = rig.flash("u1");
    const int mark = t.rec.size();
    LogCapture log;
    t.w.set_command(SM_A::download, accepted.read_id);

    const QByteArray image = UnitRig::read(UnitRig::firmware_bin());
    if (written) {
        QVERIFY(wait_until([&] { return t.rec.count("FwDownloaded") == 1; }));
        QCOMPARE(t.rec.since(mark).mid(0, 4), (QStringList{"A5", "FwDownloading", "FwDownloaded", "A0"}));
        QVERIFY(rig.flash("u1").startsWith(image));
        QVERIFY(log.containing("Dropped the command").isEmpty());
        QVERIFY(t.stop());
        QCOMPARE(t.rec.reports(), QStringList());
        return;
    }
    QVERIFY(wait_until([&] { return t.rec.count("CommandDropped") == 1; }));
    QCOMPARE(
        log.texts_of(QtInfoMsg).filter("Dropped the command download for the unit \"" + accepted.serial + "\": " + why),
        QStringList{"Dropped the command download for the unit \"" + accepted.serial + "\": " + why});
    if (in_its_place == "gone") {
        QVERIFY(wait_until([&] { return t.rec.since(mark).count("A2") >= 3; }));
        QCOMPARE(t.rec.count("DevConn"), 1);
    } else {
        // the unit now attached is read anew and reported as what it is
        QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 2 && t.rec.all().endsWith("A4"); }));
        const DFU::DeviceInfo now = t.rec.devices().back();
        QCOMPARE(now.serial, accepted.serial);
        QCOMPARE(now.device_type, in_its_place == "MRBL" ? Device::Type::MRBL : Device::Type::JADE);
        QCOMPARE(now.devnum, accepted.devnum + (next_devnum ? 1 : 0));
    }
    QVERIFY(t.stop());
    QCOMPARE(t.rec.since(mark).mid(0, 5), (QStringList{"A5", "CommandDropped", "A0", "A1", "NoDevConn"}));
    QVERIFY(!t.rec.since(mark).contains("FwDownloading"));
    QCOMPARE(rig.flash("u1"), flash);
    QCOMPARE(t.w.get_command(), SM_A::none);
    // the window is told that nothing was written, once; that the unit is not listed any more is no news
    QCOMPARE(t.rec.reports(), QStringList{"not_written"});
}

void tst_SM_A::debug_output()
{
    UnitRig rig;
    QStringList lines;
    {
        Worker t;
        OutputCapture out(true);
        t.w.enable_debug_output();
        t.w.start();
        QVERIFY(wait_until([&] { return t.rec.count("A2") >= 3; }));
        QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "embedded"));
        QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
        QVERIFY(wait_until([&] { return t.rec.since(t.rec.all().indexOf("DevConn")).count("A4") >= 3; }));
        t.w.set_command(SM_A::upload_and_verify, t.rec.devices().back().read_id);
        QVERIFY(wait_until([&] { return t.rec.count("FwUploadedMatches") == 1; }));
        QVERIFY(wait_until([&] { return t.rec.since(t.rec.all().indexOf("FwUploadedMatches")).count("A4") >= 3; }));
        QVERIFY(t.stop());
        lines = out.finish();
    }
    lines = lines.filter(QRegularExpression(QStringLiteral(R"(^(debug: "SM_A|debug: Uploaded|info: SM_A))")));
    QCOMPARE(lines, (QStringList{
                        "info: SM_A: Adding connections to show debug output (state transitions)",
                        R"(debug: "SM_A: /sig_NoDevConn")",
                        R"(debug: "SM_A: /sig_readingInfo")",
                        R"(debug: "SM_A: /sig_NoDevConn")",
                        R"(debug: "SM_A: /sig_DevConn")",
                        R"(debug: "SM_A: /sig_scanning")",
                        R"(debug: "SM_A: /sig_FwUploading")",
                        "debug: Uploaded FW matches",
                        R"(debug: "SM_A: /sig_FwUploadedMatches")",
                        R"(debug: "SM_A: /sig_scanning")",
                    }));
}

// Each worker collapses the runs of its own polling signals: one that has just polled does not hide the first poll of
// another beside it.
void tst_SM_A::debug_output_of_workers_side_by_side()
{
    SM_A a{DFU::FW_Image(), QString()};
    SM_A b{DFU::FW_Image(), QString()};
    a.enable_debug_output();
    b.enable_debug_output();
    LogCapture log;
    emit a.sig_NoDevConn();
    emit a.sig_scanning();
    emit b.sig_NoDevConn();
    emit a.sig_NoDevConn();
    emit b.sig_DevConn(DFU::DeviceInfo());
    emit b.sig_scanning();
    QCOMPARE(log.containing("SM_A: /sig_"), (QStringList{R"("SM_A: /sig_NoDevConn")", R"("SM_A: /sig_NoDevConn")",
                                                         R"("SM_A: /sig_DevConn")", R"("SM_A: /sig_scanning")"}));
}

// A listing that hangs (here: every open of the unit) is ended at its limit: the unit held is lost for the flow at
// the first, the unit does not answer at the third, and once it answers it is read anew.
void tst_SM_A::hung_listing_is_ended_and_tried_again()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    const ScopedDurations limits(hang_limits(worker_run_limit_ms));
    LogCapture log;
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    const int mark = t.rec.size();
    QVERIFY(rig.set_file("u1", "hold-open", QByteArray()));

    QVERIFY(wait_until([&] { return !log.containing("Ended").isEmpty(); }));
    // the unit the flow holds is gone with the first listing cut short
    QVERIFY(wait_until([&] { return t.rec.since(mark).contains("NoDevConn"); }));
    QCOMPARE(t.rec.reports(), QStringList());
    QVERIFY(wait_until([&] { return t.rec.reports() == QStringList{"not_answering"}; }));
    QCOMPARE(log.containing("Ended").size(), 3);
    QVERIFY(log.containing("Ended").front().contains("\"-l\""));
    QVERIFY(!log.containing("The unit does not answer").isEmpty());

    // Told once while it lasts; the worker goes on listing, and reads the unit anew once it answers.
    QVERIFY(wait_until([&] { return log.containing("Ended").size() >= 5; }));
    QCOMPARE(t.rec.reports(), QStringList{"not_answering"});
    QVERIFY(QFile::remove(rig.path("u1") + "/hold-open"));
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 2; }));
    QVERIFY(t.stop());
    QCOMPARE(t.rec.reports(), QStringList{"not_answering"});
    QCOMPARE(t.rec.count("DeviceError"), 0);
    QCOMPARE(UnitRig::dfu_util_children(), QStringList());
}

// The unit is listed, but does not give its OTP block: the read is ended at its limit and tried again; at the third
// the unit does not answer, and the worker stays away from it, as the window asks, until it is plugged in again.
void tst_SM_A::hung_read_is_tried_a_few_times()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file("u1", "hold-upload", "0"));
    const ScopedDurations limits(hang_limits(worker_run_limit_ms));
    LogCapture log;
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.reports() == QStringList{"not_answering"}; }));
    QVERIFY(wait_until([&] { return t.rec.count("A7") == 1; }));
    QCOMPARE(t.rec.count("readingInfo"), 3);
    QCOMPARE(log.containing("Ended").size(), 3);
    QVERIFY(log.containing("Ended").front().contains("0x1FFF7800:512"));
    // not a faulty unit: nothing it said is reported
    QCOMPARE(t.rec.count("DeviceError"), 0);

    // It stays away while the unit is listed, answering or not.
    const int mark = t.rec.size();
    QVERIFY(QFile::remove(rig.path("u1") + "/hold-upload"));
    QVERIFY(wait_until([&] { return t.rec.since(mark).count("scanning") >= 3; }));
    QCOMPARE(t.rec.count("readingInfo"), 3);

    QVERIFY(rig.remove_unit("u1"));
    QVERIFY(wait_until([&] { return t.rec.reports().size() == 2; }));
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    QVERIFY(t.stop());
    QCOMPARE(t.rec.reports(), (QStringList{"not_answering", "none"}));
    QCOMPARE(t.rec.devices().front().FW_revision, QStringLiteral("1.3.0"));
}

// The read-back stops past its first block: the verification is dropped (nothing is said of the flash), the window
// told that the unit does not answer, the unit read anew, and the verification the flow asks for again meets the same;
// at the third the worker stays away from it.
void tst_SM_A::hung_read_back_is_tried_a_few_times()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "embedded"));
    const ScopedDurations limits(hang_limits(worker_run_limit_ms));
    LogCapture log;
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    QVERIFY(rig.set_file("u1", "hold-upload", "1"));
    const QStringList not_answering{"not_answering", "not_answering", "not_answering"};
    for (int attempt = 1; attempt <= 3; ++attempt) {
        QVERIFY(wait_until([&] { return t.rec.count("DevConn") == attempt; }));
        // each hung read-back is told as such before the unit is read again, never as no unit at all
        QCOMPARE(t.rec.reports(), not_answering.mid(0, attempt - 1));
        t.w.set_command(SM_A::upload_and_verify, t.rec.devices().back().read_id);
        QVERIFY(wait_until([&] { return t.rec.count("CommandDropped") == attempt; }));
        QCOMPARE(t.rec.started(), attempt);
    }
    QVERIFY(wait_until([&] { return t.rec.count("A7") == 1; }));
    QCOMPARE(t.rec.reports(), not_answering);
    QCOMPARE(t.rec.count("FwUploadedDiffers") + t.rec.count("FwUploadedMatches"), 0);
    QCOMPARE(log.containing("Ended").size(), 3);
    QCOMPARE(log.containing("its read-back did not end within its limit").size(), 3);
    // and it is left alone while it stays
    const int mark = t.rec.size();
    QVERIFY(wait_until([&] { return t.rec.since(mark).count("scanning") >= 3; }));
    QVERIFY(t.stop());
    QCOMPARE(t.rec.count("DevConn"), 3);
}

// A write that prints nothing for a long while is told as slow; after the limit it is ended as failed, and the
// unit, still in DFU mode, is read again and can be written.
void tst_SM_A::hung_write_is_ended_as_failed()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file("u1", "hold-download", "4"));
    Timing::Durations waits = hang_limits(worker_run_limit_ms);
    waits.write_quiet_notice_ms = 300;
    waits.write_quiet_limit_ms = 1500;
    const ScopedDurations limits(waits);
    LogCapture log;
    Worker t;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    t.w.set_command(SM_A::download, t.rec.devices().back().read_id);
    QVERIFY(wait_until([&] { return t.rec.reports() == QStringList{"write_slow"}; }));
    QVERIFY(t.w.is_writing());
    QCOMPARE(t.rec.started(), 1);
    QVERIFY(wait_until([&] { return t.rec.reports() == (QStringList{"write_slow", "write_failed"}); }));
    const QStringList ended = log.containing("Ended");
    QCOMPARE(ended.size(), 1);
    QVERIFY(ended.front().contains("\"-D\"") && ended.front().contains("taken for hung"));
    for (const Message& m : log.messages())
        if (m.text.startsWith("Ended"))
            QCOMPARE(m.type, QtWarningMsg);

    // Still in DFU mode: read again, and written to its end once nothing holds it.
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 2; }));
    QVERIFY(QFile::remove(rig.path("u1") + "/hold-download"));
    t.w.set_command(SM_A::download, t.rec.devices().back().read_id);
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 3; }));
    QVERIFY(t.stop());
    const QByteArray image = UnitRig::read(UnitRig::firmware_bin());
    QCOMPARE(rig.flash("u1").left(image.size()), image);
    QCOMPARE(t.rec.reports(), (QStringList{"write_slow", "write_failed"}));
    QCOMPARE(t.rec.started(), 2);
}

// After its write the unit is looked for at the short interval, not after the rescan pause: here the pause is far
// longer than the test, so only the short interval finds it back.
void tst_SM_A::written_unit_is_listed_often_until_it_is_back()
{
    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file("u1", "leave-ms", "300"));
    Worker t(600000, 50);
    t.w.restart_poll_ms = 20;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    const int mark = t.rec.size();
    t.w.set_command(SM_A::download, t.rec.devices().back().read_id);
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 2; }));
    QVERIFY(t.stop());
    // away for a while: listed several times before it is back
    const QStringList after = t.rec.since(t.rec.since(mark).indexOf("FwDownloaded") + mark);
    QVERIFY2(after.mid(0, after.indexOf("readingInfo")).count("scanning") >= 2, qPrintable(after.join(' ')));
    QCOMPARE(t.rec.devices().back().FW_revision, QStringLiteral("1.4.2"));
}

// A device node that appears or goes wakes the worker out of its pause; the pauses here are far longer than the
// test.
void tst_SM_A::change_of_the_bus_wakes_the_worker()
{
    UnitRig rig;
    BusNodes bus;
    Worker t(600000, 600000);
    t.w.listed_before = true;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.all().endsWith("NoDevConn"); }));
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    // the kernel makes the bus's directory, then the node
    QVERIFY(QDir(bus.dir.path()).mkdir("001"));
    QVERIFY(bus.add("001/002"));
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    QVERIFY(wait_until([&] { return t.rec.all().endsWith("A4"); }));

    // and out of its poll interval as the unit goes
    QVERIFY(rig.remove_unit("u1"));
    QVERIFY(bus.remove("001/002"));
    QVERIFY(wait_until([&] { return t.rec.reports() == QStringList{"none"} || t.rec.count("A0") >= 2; }));
    QVERIFY(t.stop());
    QCOMPARE(t.rec.count("A0"), 2);
}

// udev grants access a moment after the node appears: a unit refused just after a change of the bus is no news
// until the moment has passed.
void tst_SM_A::unit_just_plugged_in_may_be_refused_a_while()
{
    UnitRig rig;
    BusNodes bus;
    Worker t(50, 50);
    t.w.device_settle_ms = 2000;
    t.w.start();
    // made aside (a name the bus does not show), and plugged in refused
    QVERIFY(rig.add_unit(".u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file(".u1", "fault-access-denied", QByteArray()));
    QVERIFY(wait_until([&] { return t.rec.count("scanning") >= 1; }));
    QElapsedTimer since_change;
    QVERIFY(bus.add("005"));
    since_change.start();
    const int mark = t.rec.size();
    QVERIFY(QDir().rename(rig.path(".u1"), rig.path("u1")));
    QVERIFY(wait_until([&] { return t.rec.reports() == QStringList{"access_denied"}; }));
    QVERIFY(since_change.elapsed() >= 2000);
    QVERIFY(t.rec.since(mark).count("scanning") >= 2);
    QVERIFY(t.stop());
}

// Where no watch tells that the bus changed (Windows under Wine, a system without the device nodes), the listing's
// first sight of a refused unit is when it came: it is no news until the moment has passed.
void tst_SM_A::refusal_first_listed_may_pass_without_a_watch()
{
    UnitRig rig;
    Worker t(50, 50);
    t.w.device_settle_ms = 1500;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("scanning") >= 1; }));
    QVERIFY(rig.add_unit(".u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file(".u1", "fault-access-denied", QByteArray()));
    QElapsedTimer since_plugged;
    since_plugged.start();
    const int mark = t.rec.size();
    QVERIFY(QDir().rename(rig.path(".u1"), rig.path("u1")));
    QVERIFY(wait_until([&] { return t.rec.reports() == QStringList{"access_denied"}; }));
    QVERIFY(since_plugged.elapsed() >= 1500);
    QVERIFY(t.rec.since(mark).count("scanning") >= 2);

    // gone and back: a new first sight
    QVERIFY(rig.remove_unit("u1"));
    QVERIFY(wait_until([&] { return t.rec.reports() == QStringList{"access_denied", "none"}; }));
    QVERIFY(rig.add_unit(".u1", "3276365C0001", "JADE", "1.3.0"));
    QVERIFY(rig.set_file(".u1", "fault-access-denied", QByteArray()));
    since_plugged.restart();
    QVERIFY(QDir().rename(rig.path(".u1"), rig.path("u1")));
    QVERIFY(wait_until([&] { return t.rec.reports().size() == 3; }));
    QVERIFY(since_plugged.elapsed() >= 1500);
    QCOMPARE(t.rec.reports().last(), QStringLiteral("access_denied"));
    QVERIFY(t.stop());
}

void tst_SM_A::stop_in_every_state_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("setup");
    // Where the worker must be when the stop comes: a state it has entered,
    // and, for the states that run dfu-util, a fragment of the command line
    // that is running.
    QTest::addColumn<QString>("running");
    // Delay of every request of a slow unit: long enough that the run is
    // still going when the test has seen it start.
    QTest::addColumn<QByteArray>("slow");

    QTest::newRow("A1, in the rescan pause") << "A1"
                                             << "no unit"
                                             << "" << QByteArray();
    QTest::newRow("A2, during a listing") << "A2"
                                          << "slow unit"
                                          << "-l" << QByteArray("300");
    QTest::newRow("A2, while reading the unit") << "A2"
                                                << "slow unit"
                                                << "0x1FFF7800:512" << QByteArray("100");
    QTest::newRow("A4, in the poll interval") << "A4"
                                              << "unit"
                                              << "" << QByteArray();
    QTest::newRow("A6, during a read-back") << "A6"
                                            << "slow after reading, verify"
                                            << "0x08000000:98304" << QByteArray("300");
    QTest::newRow("A7, waiting for a faulty unit") << "A7"
                                                   << "faulty unit"
                                                   << "" << QByteArray();
    QTest::newRow("A7, during its listing") << "A7"
                                            << "faulty unit, slow in A7"
                                            << "-l" << QByteArray("300");
}

void tst_SM_A::stop_in_every_state()
{
    QFETCH(QString, state);
    QFETCH(QString, setup);
    QFETCH(QString, running);
    QFETCH(QByteArray, slow);

    UnitRig rig;
    // Long intervals: a stop must cut the sleeps short, not wait them out.
    const bool long_sleeps = running.isEmpty();
    Worker t(long_sleeps ? 600000 : 50, long_sleeps ? 600000 : 50);
    t.w.listed_before = true;
    if (setup == QLatin1String("no unit")) {
        t.w.rescan_pause_ms = 600000;
    } else if (setup.contains(QLatin1String("faulty"))) {
        t.w.rescan_pause_ms = 50;
        QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
        QVERIFY(rig.set_file("u1", "leave-ms", "0"));
        QVERIFY(rig.set_file("u1", "fault-vanish-upload", "0"));
        if (setup.contains(QLatin1String("slow"))) {
            t.w.poll_interval_ms = 50;
        } else {
            t.w.poll_interval_ms = 600000;
        }
    } else {
        QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
        if (setup == QLatin1String("slow unit"))
            QVERIFY(rig.set_file("u1", "fault-slow", slow));
        if (setup.startsWith(QLatin1String("realistic")))
            QVERIFY(rig.set_file("u1", "timing", "realistic"));
        if (setup == QLatin1String("unit"))
            t.w.rescan_pause_ms = 50;
    }

    t.w.start();
    if (setup.endsWith(QLatin1String("download")) || setup.endsWith(QLatin1String("verify"))) {
        QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
        if (setup.startsWith(QLatin1String("slow after")))
            QVERIFY(rig.set_file("u1", "fault-slow", slow));
        t.w.set_command(setup.endsWith(QLatin1String("download")) ? SM_A::download : SM_A::upload_and_verify,
                        t.rec.devices().back().read_id);
    }
    if (state == QLatin1String("A1"))
        QVERIFY(wait_until([&] { return t.rec.count("NoDevConn") >= 1; }));
    else
        QVERIFY(wait_until([&] { return t.rec.count(state) >= 1; }));
    if (setup.endsWith(QLatin1String("slow in A7")))
        QVERIFY(rig.set_file("u1", "fault-slow", slow));
    if (state == QLatin1String("A4"))
        QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1 && t.rec.all().endsWith("A4"); }));
    if (!running.isEmpty())
        QVERIFY(wait_until([&] { return UnitRig::dfu_util_running_with(running); }));
    else if (state != QLatin1String("A4"))
        QVERIFY(wait_until([&] { return t.rec.all().endsWith(state == "A1" ? "NoDevConn" : state); }));

    OutputCapture out(true);
    t.w.do_stop();
    QVERIFY2(t.w.wait(1000), qPrintable(t.rec.all().join(' ')));
    const QStringList lines = out.finish();
    QCOMPARE(UnitRig::dfu_util_children(), QStringList());
    if (!running.isEmpty())
        QVERIFY2(!lines.filter(QStringLiteral("info: Cancelled")).isEmpty(), qPrintable(lines.join('\n')));
    // A cut-short read is not reported as a faulty unit.
    if (running == QLatin1String("0x1FFF7800:512"))
        QVERIFY(!t.rec.all().contains("DeviceError"));
}

void tst_SM_A::stop_during_a_write_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("grace_ms");
    QTest::addColumn<bool>("whole_image");

    QTest::newRow("a stop lets the write finish") << "stop" << 120000 << true;
    QTest::newRow("a stop at once ends the write") << "at once" << 120000 << false;
    QTest::newRow("a write that outlasts the grace is ended") << "stop" << 300 << false;
}

void tst_SM_A::stop_during_a_write()
{
    QFETCH(QString, how);
    QFETCH(int, grace_ms);
    QFETCH(bool, whole_image);

    UnitRig rig;
    QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));
    // the write is held part-way until the test lets it go on
    QVERIFY(rig.set_file("u1", "hold-download", "8"));
    Worker t;
    t.w.write_stop_grace_ms = grace_ms;
    t.w.start();
    QVERIFY(wait_until([&] { return t.rec.count("DevConn") == 1; }));
    t.w.set_command(SM_A::download, t.rec.devices().back().read_id);
    QVERIFY(wait_until([&] { return UnitRig::dfu_util_running_with(QStringLiteral("-D")); }));
    QVERIFY(t.w.is_writing());

    OutputCapture out(true);
    if (how == QLatin1String("at once"))
        t.w.do_stop_at_once();
    else
        t.w.do_stop();
    if (whole_image) {
        // The run asks whether to end at every wait slice: several pass, and the write goes on.
        QVERIFY(!t.w.wait(4 * DFU::wait_slice_ms));
        QVERIFY(t.w.is_writing());
        QVERIFY(UnitRig::dfu_util_running_with(QStringLiteral("-D")));
        QVERIFY(QFile::remove(rig.path("u1") + "/hold-download"));
    }
    QVERIFY(t.w.wait(30000));
    const QStringList lines = out.finish();
    QVERIFY(!t.w.is_writing());
    QCOMPARE(t.rec.all().mid(t.rec.all().indexOf("FwDownloading")).count("FwDownloaded"), 1);
    QCOMPARE(UnitRig::dfu_util_children(), QStringList());

    const QByteArray image = UnitRig::read(UnitRig::firmware_bin());
    QCOMPARE(rig.flash("u1").left(image.size()) == image, whole_image);
    QCOMPARE(lines.filter(QStringLiteral("info: Cancelled")).isEmpty(), whole_image);
    const QStringList warnings = lines.filter(QStringLiteral("warning: The firmware write still runs"));
    QCOMPARE(warnings.size(), grace_ms < 120000 ? 1 : 0);
}

void tst_SM_A::destructor_ends_the_thread_data()
{
    QTest::addColumn<QString>("setup");
    // Where the worker is when it is deleted; the intervals are far longer
    // than the test, so only the destructor's own stop request ends them.
    QTest::addColumn<QString>("state");

    QTest::newRow("never started") << ""
                                   << "";
    QTest::newRow("in the rescan pause") << "no unit"
                                         << "A1";
    QTest::newRow("in the poll interval") << "unit"
                                          << "A4";
}

void tst_SM_A::destructor_ends_the_thread()
{
    QFETCH(QString, setup);
    QFETCH(QString, state);

    UnitRig rig;
    if (setup == QLatin1String("unit"))
        QVERIFY(rig.add_unit("u1", "3276365C0001", "JADE", "1.3.0"));

    WorkerRecorder rec;
    QTemporaryDir dir;
    OutputCapture out(true);
    auto* w = new SM_A(DFU::make_FW_Image(UnitRig::firmware_bin()), dir.filePath("uploaded_FW.bin"));
    rec.attach(w);
    w->listed_before = true;
    w->rescan_pause_ms = setup == QLatin1String("unit") ? 50 : 600000;
    w->poll_interval_ms = 600000;
    if (!setup.isEmpty()) {
        w->start();
        QVERIFY(wait_until([&] {
            const QStringList events = rec.all();
            return state == QLatin1String("A4") ? events.contains("DevConn") && events.endsWith("A4")
                                                : events.endsWith("NoDevConn");
        }));
    }
    // No do_stop() first: the destructor asks for the stop itself.
    delete w;
    QStringList lines = out.finish();
    lines = lines.filter(QRegularExpression(QStringLiteral("^debug: SM_A[ :]")));
    QCOMPARE(lines, (QStringList{"debug: SM_A created", "debug: SM_A: Waiting in dtor"}));
    QCOMPARE(UnitRig::dfu_util_children(), QStringList());
}

QTEST_GUILESS_MAIN(tst_SM_A)
#include "tst_sm_a.moc"
