// The installed simulator script run as the tool runs it: its banner, its named configurations as dfu-util reports
// them, its state directory and its choice of timing.
#include "device/fw_info.h"
#include "device/otp_info.h"
#include "device/product_catalogue.h"
#include "sim_support.h"

#include "dfu_util_banner.h"

#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace sim_support;

namespace {

QStringList command(QString const& word, QStringList const& rest, bool fast = true)
{
    QStringList args{"--dfu-util-command", word};
    if (fast)
        args << "--fast-progress";
    return args + rest;
}

// A script run against the state directory.
Run sim(QString const& state, QStringList const& args, QList<QPair<QString, QString>> env = {})
{
    env.prepend({"VUNIT_STATE_DIR", state});
    return run(script(), args, env);
}

} // namespace

class tst_SimulatorScript : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void version_banner_data();
    void version_banner();
    void configurations_data();
    void configurations();
    void downloads_data();
    void downloads();
    void default_state_dir();
    void loading_replaces_units_only();
    void timing_data();
    void timing();
    void usage_errors_data();
    void usage_errors();
    void without_command_word_it_is_dfu_util();
};

void tst_SimulatorScript::initTestCase()
{
    QVERIFY2(QFileInfo(script()).isExecutable(), qPrintable(script()));
    QVERIFY(QFileInfo(embedded("dfu-util")).isExecutable());
}

void tst_SimulatorScript::version_banner_data()
{
    QTest::addColumn<QStringList>("args");

    QTest::newRow("as the tool runs it") << command("version", {"-V"}, false);
    QTest::newRow("fast progress") << command("version", {"-V"}, true);
    QTest::newRow("word alone") << QStringList{"--dfu-util-command", "version"};
}

void tst_SimulatorScript::version_banner()
{
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    const Run r = sim(dir.path() + "/state", args);
    QCOMPARE(r.code, 0);
    QCOMPARE(QString::fromUtf8(r.out), QString(QUORVEL_DFU_UTIL_BANNER));
    QCOMPARE(r.out, run(embedded("dfu-util"), {"-V"}).out);
}

void tst_SimulatorScript::configurations_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<bool>("identifiable");
    QTest::addColumn<int>("otp_type");
    QTest::addColumn<bool>("otp_blank");
    QTest::addColumn<bool>("fw_valid");
    QTest::addColumn<int>("fw_type");
    QTest::addColumn<QString>("fw_revision");

    const QStringList A{serial_A};
    const int jade = int(Device::Type::JADE);
    QTest::newRow("upgradable") << "upgradable" << A << true << jade << false << true << jade << "1.3.0";
    QTest::newRow("up-to-date") << "up-to-date" << A << true << jade << false << true << jade << "1.4.2";
    QTest::newRow("blank-otp") << "blank-otp" << A << true << int(Device::Type::invalid) << true << true << jade
                               << "1.3.0";
    QTest::newRow("other-product") << "other-product" << A << true << int(Device::Type::MRBL) << false << true
                                   << int(Device::Type::MRBL) << "2.0.1";
    // A type byte without a catalogue row reads as a unit not in use
    QTest::newRow("unknown-type") << "unknown-type" << A << true << int(Device::Type::invalid) << false << true
                                  << int(Device::Type::unknown) << "1.0.0";
    QTest::newRow("no-firmware") << "no-firmware" << A << true << jade << false << false << int(Device::Type::invalid)
                                 << "";
    QTest::newRow("two-units") << "two-units" << QStringList{serial_A, serial_B} << false << 0 << false << false << 0
                               << "";
    QTest::newRow("no-unit") << "no-unit" << QStringList() << false << 0 << false << false << 0 << "";
    QTest::newRow("no-serial") << "no-serial" << QStringList{"UNKNOWN"} << true << jade << false << true << jade
                               << "1.3.0";
    QTest::newRow("download-fails") << "download-fails" << A << true << jade << false << true << jade << "1.3.0";
    QTest::newRow("unplugged-during-download")
        << "unplugged-during-download" << A << true << jade << false << true << jade << "1.3.0";
    QTest::newRow("verify-differs") << "verify-differs" << A << true << jade << false << true << jade << "1.3.0";
    QTest::newRow("access-denied") << "access-denied" << QStringList() << false << 0 << false << false << 0 << "";
}

// Each configuration as the tool's scan and identification see it, through the real dfu-util.
void tst_SimulatorScript::configurations()
{
    QFETCH(QString, name);
    QFETCH(QStringList, serials);
    QFETCH(bool, identifiable);
    QFETCH(int, otp_type);
    QFETCH(bool, otp_blank);
    QFETCH(bool, fw_valid);
    QFETCH(int, fw_type);
    QFETCH(QString, fw_revision);

    QTemporaryDir dir;
    const QString state = dir.path() + "/state";
    QCOMPARE(sim(state, command("setup_prepared_config", {name})).code, 0);
    QCOMPARE(units_in(state), units_in(configuration(name)));

    const Run list = sim(state, command("list", {"-d", "0483", "-l"}));
    QCOMPARE(list.code, 0);
    QCOMPARE(listed_serials(QString::fromUtf8(list.out)), serials);
    if (name == "access-denied")
        QVERIFY2(list.err.contains("Cannot open DFU device 0483:df11"), list.err.constData());

    const QString otp = dir.path() + "/otp.bin";
    const QString head = dir.path() + "/head.bin";
    const Run otp_upload = sim(state, command("upload_OTP", {"-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U", otp}));
    const Run head_upload =
        sim(state, command("upload_FW", {"-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U", head}));
    if (!identifiable) {
        QCOMPARE(otp_upload.code, 74);
        QCOMPARE(head_upload.code, 74);
        QVERIFY(!QFile::exists(otp));
        return;
    }
    QCOMPARE(otp_upload.code, 0);
    QCOMPARE(head_upload.code, 0);
    const QString unit = state + "/" + units_in(state).first();
    QCOMPARE(read_file(otp), read_file(unit + "/otp.bin").left(512));
    QCOMPARE(read_file(head), read_file(unit + "/flash.bin").left(2048));

    const Device::OTP_Info otp_info = Device::make_OTP_Info(otp);
    QCOMPARE(int(otp_info.product.type), otp_type);
    QCOMPARE(otp_info.blank, otp_blank);
    const Device::FW_Info fw_info = Device::make_FW_Info(head);
    QCOMPARE(fw_info.valid, fw_valid);
    if (fw_valid) {
        QCOMPARE(int(fw_info.product.type), fw_type);
        QCOMPARE(fw_info.revision, fw_revision);
    }
    if (name == "up-to-date") {
        const QByteArray image = read_file(embedded("firmware.bin"));
        QCOMPARE(read_file(unit + "/flash.bin").left(image.size()), image);
    }
    QCOMPARE(QFileInfo(unit + "/flash.bin").size(), qint64(1024 * 1024));
}

void tst_SimulatorScript::downloads_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<bool>("listed_after");
    QTest::addColumn<bool>("flash_holds_image");

    QTest::newRow("upgradable") << "upgradable" << true << false << true;
    QTest::newRow("download-fails") << "download-fails" << false << true << false;
    QTest::newRow("unplugged-during-download") << "unplugged-during-download" << false << false << false;
    QTest::newRow("verify-differs, written in full") << "verify-differs" << true << false << true;
}

void tst_SimulatorScript::downloads()
{
    QFETCH(QString, name);
    QFETCH(bool, succeeds);
    QFETCH(bool, listed_after);
    QFETCH(bool, flash_holds_image);

    QTemporaryDir dir;
    const QString state = dir.path() + "/state";
    QCOMPARE(sim(state, command("setup_prepared_config", {name})).code, 0);
    const QByteArray image = read_file(embedded("firmware.bin"));
    QVERIFY(image.size() > 8192);
    // Long enough that a unit which left is still away when listed next
    QVERIFY(write_file(state + "/unit-1/leave-ms", "600000\n"));

    const Run down = sim(state, command("download_FW", {"-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D",
                                                        embedded("firmware.bin")}));
    QCOMPARE(down.code == 0, succeeds);
    const Run list = sim(state, command("list", {"-d", "0483", "-l"}));
    QCOMPARE(listed_serials(QString::fromUtf8(list.out)).size(), listed_after ? 1 : 0);

    const QByteArray flash = read_file(state + "/unit-1/flash.bin");
    QCOMPARE(flash.left(image.size()) == image, flash_holds_image);
    if (name == "verify-differs") {
        // What the unit reads back differs from what it holds, in one byte beyond the information block.
        QVERIFY(QFile::remove(state + "/unit-1/absent-until"));
        const QString back = dir.path() + "/back.bin";
        QCOMPARE(sim(state, command("upload_FW", {"-d", "0483", "-a", "0", "-s", "0x08000000:8192", "-U", back})).code,
                 0);
        const QByteArray read_back = read_file(back);
        QCOMPARE(read_back.size(), 8192);
        QCOMPARE(read_back.left(4096), image.left(4096));
        QCOMPARE(quint8(read_back[4096]), quint8(~quint8(image[4096])));
        QCOMPARE(read_back.mid(4097), image.mid(4097, 8192 - 4097));
    }
}

void tst_SimulatorScript::default_state_dir()
{
    QTemporaryDir runtime;
    const QString state = runtime.path() + QStringLiteral("/quorvel-simulator-%1").arg(getuid());
    const QList<QPair<QString, QString>> env{{"VUNIT_STATE_DIR", ""}, {"XDG_RUNTIME_DIR", runtime.path()}};

    const Run list = run(script(), command("list", {"-d", "0483", "-l"}), env);
    QCOMPARE(list.code, 0);
    QCOMPARE(listed_serials(QString::fromUtf8(list.out)), QStringList{serial_A});
    QCOMPARE(units_in(state), QStringList{"unit-1"});
    QCOMPARE(read_file(state + "/unit-1/flash.bin"), read_file(configuration("upgradable") + "/unit-1/flash.bin"));

    // Once there, the directory is the user's: a configuration without units stays without.
    QCOMPARE(run(script(), command("setup_prepared_config", {"no-unit"}), env).code, 0);
    const Run again = run(script(), command("list", {"-d", "0483", "-l"}), env);
    QCOMPARE(again.code, 0);
    QVERIFY(listed_serials(QString::fromUtf8(again.out)).isEmpty());
    QVERIFY(QFileInfo(state).isDir());
}

void tst_SimulatorScript::loading_replaces_units_only()
{
    QTemporaryDir dir;
    QVERIFY(copy_tree(configuration("two-units"), dir.path()));
    QVERIFY(write_file(dir.path() + "/timing", "fast\n"));
    QVERIFY(write_file(dir.path() + "/unit-2/fault-slow", "5\n"));

    QCOMPARE(sim(dir.path(), command("setup_prepared_config", {"no-serial"})).code, 0);
    QCOMPARE(units_in(dir.path()), QStringList{"unit-1"});
    QVERIFY(!QFile::exists(dir.path() + "/unit-1/serial"));
    QCOMPARE(read_file(dir.path() + "/timing"), QByteArray("fast\n"));
    // Nothing of the loading is left behind for the virtual unit to trip over.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"timing", "unit-1"}));
}

void tst_SimulatorScript::timing_data()
{
    QTest::addColumn<bool>("fast_progress");
    QTest::addColumn<QString>("timing_file");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<bool>("realistic");

    QTest::newRow("default: the part's times") << false << "" << "" << true;
    QTest::newRow("fast progress") << true << "" << "" << false;
    QTest::newRow("fast progress over a realistic setting") << true << "realistic" << "realistic" << false;
    QTest::newRow("state directory says fast") << false << "fast" << "" << false;
    QTest::newRow("caller says fast") << false << "" << "fast" << false;
}

// Seen in dfu-util's own report of the poll timeout the unit asks for after erasing a 16 KiB sector.
void tst_SimulatorScript::timing()
{
    QFETCH(bool, fast_progress);
    QFETCH(QString, timing_file);
    QFETCH(QString, environment);
    QFETCH(bool, realistic);

    QTemporaryDir dir;
    const QString state = dir.path() + "/state";
    QVERIFY(copy_tree(configuration("upgradable"), state));
    if (!timing_file.isEmpty())
        QVERIFY(write_file(state + "/timing", timing_file.toUtf8() + "\n"));
    const QString small = dir.path() + "/small.bin";
    QVERIFY(write_file(small, read_file(embedded("firmware.bin")).left(2048)));

    const Run down = sim(state,
                         command("download_FW", {"-v", "-v", "-d", "0483", "-a", "0", "-s", "0x08000000", "-D", small},
                                 fast_progress),
                         {{"VUNIT_TIMING", environment}});
    QCOMPARE(down.code, 0);
    QVERIFY(down.err.contains("Poll timeout"));
    QCOMPARE(down.err.contains("Poll timeout 500 ms"), realistic);
}

void tst_SimulatorScript::usage_errors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown configuration") << command("setup_prepared_config", {"bogus"}) << 2
                                           << "unknown configuration \"bogus\"";
    QTest::newRow("configuration missing") << command("setup_prepared_config", {}) << 64
                                           << "takes one configuration name";
    QTest::newRow("unknown word") << command("erase_all", {"-d", "0483"}) << 64
                                  << "unknown dfu-util command \"erase_all\"";
    QTest::newRow("word missing") << QStringList{"--dfu-util-command"} << 64 << "needs a word";
}

void tst_SimulatorScript::usage_errors()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(copy_tree(configuration("two-units"), dir.path()));
    const Run r = sim(dir.path(), args);
    QCOMPARE(r.code, code);
    QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
    QVERIFY(r.out.isEmpty());
    QCOMPARE(units_in(dir.path()), QStringList({"unit-1", "unit-2"}));
}

void tst_SimulatorScript::without_command_word_it_is_dfu_util()
{
    QTemporaryDir dir;
    QVERIFY(copy_tree(configuration("two-units"), dir.path()));
    const Run r = sim(dir.path(), {"-d", "0483", "-l"});
    QCOMPARE(r.code, 0);
    QCOMPARE(listed_serials(QString::fromUtf8(r.out)), QStringList({serial_A, serial_B}));
}

QTEST_GUILESS_MAIN(tst_SimulatorScript)
#include "tst_simulator_script.moc"
