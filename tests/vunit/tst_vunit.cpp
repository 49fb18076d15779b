// The real dfu-util (the embedded copy when the build has prepared it) over the virtual unit.
#include "embedded_dfu_util.h"
#include "file_io.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <libusb-1.0/libusb.h>
#include <sys/file.h>

using file_io::read_file;
using file_io::write_file;

namespace {

// The index is the alternate setting number, so expectedLine can pick the name by alt. The listing
// tests compare whole lines, so even the double spaces must stay exactly as dfu-util prints them.
const char* const altNames[4] = {
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
    "@Device Feature/0xFFFF0000/01*004 e",
};

constexpr int flashSize = 1024 * 1024;
// The two OTP ranges together, 512 data bytes and 16 lock bytes, held back to back in otp.bin.
constexpr int otpSize = 528;
// Bytes dfu-util moves per transfer. The gates and faults count in these blocks, so a test can
// turn a count into bytes: 3 blocks are 6144 bytes.
constexpr int block = 2048;

struct Run
{
    // Stays -1 when the program did not start, ran too long or crashed, so a comparison with 0 or
    // 74 fails in those cases too.
    int code = -1;
    QString out;
    QString err;
};

// A run that failed as dfu-util fails: it ended by itself, with a code other than 0. Releases differ in the code:
// 0.9 and 0.11 end a failed upload with 74 (EX_IOERR), a release that only warns in its upload ends it with 1. What
// the failure means is in what the run printed and what it left in the unit and the files.
bool endedInFailure(int code)
{
    return code > 0;
}

QString dfuUtilProgram()
{
    // The macro has to be a string literal, because the path is joined to it at compile time.
    const QString embedded = QStringLiteral(QUORVEL_EMBED_DIR "/dfu-util");
    // Also false when the file is not there, so a build without the embedded copy falls through to
    // the system's program.
    if (QFileInfo(embedded).isExecutable())
        return embedded;
    return QStringLiteral("/usr/bin/dfu-util");
}

// The same size and seed give the same bytes on every run, so a failure can be repeated. Tests
// that need two different contents, such as an old flash and a new image, pass different seeds.
QByteArray noise(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    // The bytes start out undefined, which is fine only because the loop below sets each of them.
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(gen.bounded(256));
    return data;
}

// Keeps only the lines that announce an alternate setting, in printed order, so the version banner
// and other messages do not matter. Empty output gives an empty list, which is how tests express
// that no unit was seen.
QStringList foundLines(const QString& out)
{
    QStringList lines;
    for (const QString& line : out.split('\n'))
        if (line.startsWith(QLatin1String("Found ")))
            lines << line;
    return lines;
}

// The line dfu-util -l prints for one alternate setting. The device number also serves as the port
// in the path, which holds for a unit that has not been enumerated again: number 2 gives path
// "1-2". Tests with a later address patch the number in the result.
QString expectedLine(int devnum, int alt, const QString& serial)
{
    // The placeholder %1 occurs twice and one arg call fills both. Name and serial go in through a
    // single call, so a percent sign in the name could not be taken for the serial's placeholder.
    return QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=%1, cfg=1, intf=0, path=\"1-%1\", "
                          "alt=%2, name=\"%3\", serial=\"%4\"")
        .arg(devnum)
        .arg(alt)
        .arg(QLatin1String(altNames[alt]), serial);
}

} // namespace

class TestVunit : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;
    QString m_row;   // this row's own directory: the files dfu-util reads and writes, and m_state
    QString m_state; // the units
    // KEY=value entries that dfuUtil applies after its own settings, so they can override even the
    // state directory. init empties the list for each row.
    QStringList m_extraEnv;

    QString unitDir(const QString& unit) const { return m_state + '/' + unit; }

    // A unit with the given serial (null: no serial file), flash and OTP contents (empty: none,
    // the library creates them)
    void addUnit(const QString& unit, const QString& serial, const QByteArray& flash = {}, const QByteArray& otp = {})
    {
        QVERIFY(QDir().mkpath(unitDir(unit)));
        if (!serial.isNull())
            QVERIFY(write_file(unitDir(unit) + "/serial", serial.toUtf8() + '\n'));
        if (!flash.isEmpty())
            QVERIFY(write_file(unitDir(unit) + "/flash.bin", flash));
        if (!otp.isEmpty())
            QVERIFY(write_file(unitDir(unit) + "/otp.bin", otp));
    }

    void setFile(const QString& unit, const QString& name, const QByteArray& content)
    {
        QVERIFY(write_file(unitDir(unit) + '/' + name, content));
    }

    // Runs dfu-util to its end and returns what it printed. It blocks, so tests that need a run in
    // progress start their own QProcess with a similar environment.
    Run dfuUtil(const QStringList& args) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The dynamic loader searches this directory before the system's own, so the unchanged
        // dfu-util gets the virtual unit's libusb instead of the real one.
        env.insert("LD_LIBRARY_PATH", QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath());
        env.insert("VUNIT_STATE_DIR", m_state);
        // The variable outranks the timing files, so a value inherited from the developer's shell
        // would change the results. Tests that want it pass it through m_extraEnv.
        env.remove("VUNIT_TIMING");
        env.remove("LD_PRELOAD");
        // Splits at the first equals sign only, so a value may contain more of them: "A=b=c" sets
        // A to "b=c". Running last is what lets these entries win over the lines above.
        for (const QString& kv : m_extraEnv)
            env.insert(kv.section('=', 0, 0), kv.section('=', 1));
        p.setProcessEnvironment(env);
        // Rows that pass a bare name such as "up.bin" rely on this: the file lands in the row's
        // directory, where out() looks for it.
        p.setWorkingDirectory(m_row);
        p.start(dfuUtilProgram(), args);
        Run r;
        // Five seconds to start and a minute to finish. On a timeout the child is killed and
        // reaped, so it cannot go on working on the unit's files, and the code stays -1.
        if (!p.waitForStarted(5000) || !p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            r.err = QStringLiteral("dfu-util did not run: ") + p.errorString();
            return r;
        }
        // The exit code means nothing after a crash, so a crash is reported as -1.
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        r.err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }

    // An absolute path, so it also works for processes that a test starts without setting a
    // working directory.
    QString out(const QString& name) const { return m_row + '/' + name; }

private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the test functions, so a missing library or program
        // shows up once and not as a failure in every row.
        QVERIFY(QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).exists());
        QVERIFY2(QFileInfo(dfuUtilProgram()).isExecutable(), qPrintable(dfuUtilProgram()));
    }

    void init()
    {
        // If the temporary directory could not be made, the path below would not lie inside it, so
        // this check has to come before anything is removed.
        QVERIFY(m_tmp.isValid());
        // whatever an earlier row (or a failed one) left behind, dfu-util meets none of it
        m_row = m_tmp.path() + '/' + QTest::currentTestFunction() + '-' +
                (QTest::currentDataTag() ? QTest::currentDataTag() : "");
        m_row.replace(' ', '_');
        // Also succeeds when the directory does not exist, which is the usual case.
        QVERIFY(QDir(m_row).removeRecursively());
        m_state = m_row + "/units";
        // Creates the row's own directory on the way, so the tests can write files there at once.
        QVERIFY(QDir().mkpath(m_state));
        m_extraEnv.clear();
    }

    void listing_data()
    {
        QTest::addColumn<QStringList>("units");   // created in this order
        QTest::addColumn<QStringList>("serials"); // "-" : no serial file, "" : empty file
        QTest::addColumn<QStringList>("listed");  // serials dfu-util shows, in listing order

        QTest::newRow("one unit") << QStringList{"unit"} << QStringList{"3571A4C2"} << QStringList{"3571A4C2"};
        // Created as b, a but expected as a, b: the order has to come from the names, not from
        // creation time or from the file system.
        QTest::newRow("two units in name order")
            << QStringList{"b", "a"} << QStringList{"SERIAL-B", "SERIAL-A"} << QStringList{"SERIAL-A", "SERIAL-B"};
        QTest::newRow("no serial file") << QStringList{"unit"} << QStringList{"-"} << QStringList{"UNKNOWN"};
        QTest::newRow("empty serial file") << QStringList{"unit"} << QStringList{""} << QStringList{"UNKNOWN"};
        QTest::newRow("no unit") << QStringList{} << QStringList{} << QStringList{};
    }

    void listing()
    {
        QFETCH(QStringList, units);
        QFETCH(QStringList, serials);
        QFETCH(QStringList, listed);
        for (int i = 0; i < units.size(); ++i)
            addUnit(units[i], serials[i] == "-" ? QString() : serials[i]);
        // a file beside the units is no unit
        QVERIFY(write_file(m_state + "/timing", "fast\n"));

        const Run r = dfuUtil({"-l"});
        QCOMPARE(r.code, 0);
        QStringList expected;
        for (int u = 0; u < listed.size(); ++u)
            for (int alt = 3; alt >= 0; --alt)
                expected << expectedLine(u + 1, alt, listed[u]);
        QCOMPARE(foundLines(r.out), expected);
        QVERIFY2(!r.err.contains("Cannot open"), qPrintable(r.err));
    }

    void blankMemoriesAreCreated()
    {
        addUnit("unit", "1");
        QCOMPARE(dfuUtil({"-l"}).code, 0);
        QCOMPARE(read_file(unitDir("unit") + "/flash.bin"), QByteArray(flashSize, char(0xFF)));
        QCOMPARE(read_file(unitDir("unit") + "/otp.bin"), QByteArray(otpSize, char(0xFF)));
    }

    void upload_data()
    {
        QTest::addColumn<int>("alt");
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("memory"); // file the bytes come from
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("length");

        QTest::newRow("OTP bytes") << 2 << "0x1FFF7800:512"
                                   << "otp.bin" << 0 << 512;
        QTest::newRow("OTP with lock bytes") << 2 << "0x1FFF7800:528"
                                             << "otp.bin" << 0 << 528;
        QTest::newRow("flash block") << 0 << "0x08000000:2048"
                                     << "flash.bin" << 0 << 2048;
        // Starts 16 bytes into the second sector and is no multiple of the block: 5001 = 2 x 2048
        // + 905, so the last block is a short one.
        QTest::newRow("flash, odd place and length") << 0 << "0x08004010:5001"
                                                     << "flash.bin" << 0x4010 << 5001;
        QTest::newRow("whole flash") << 0 << "0x08000000:1048576"
                                     << "flash.bin" << 0 << flashSize;
        // 0xFF000 + 0x1000 is exactly flashSize, the last range that still fits. readPastTheEnd
        // tests the other side of this limit.
        QTest::newRow("up to the end") << 0 << "0x080FF000:4096"
                                       << "flash.bin" << 0xFF000 << 0x1000;
    }

    void upload()
    {
        QFETCH(int, alt);
        QFETCH(QString, where);
        QFETCH(QString, memory);
        QFETCH(int, offset);
        QFETCH(int, length);
        addUnit("unit", "42", noise(flashSize, 1), noise(otpSize, 2));

        const Run r = dfuUtil({"-a", QString::number(alt), "-s", where, "-U", out("up.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(read_file(out("up.bin")), read_file(unitDir("unit") + '/' + memory).mid(offset, length));
        QFile::remove(out("up.bin"));
    }

    void uploadIntoExistingFile()
    {
        addUnit("unit", "42", noise(flashSize, 3));
        QVERIFY(write_file(out("exists.bin"), "keep"));
        const Run r = dfuUtil({"-a", "0", "-s", "0x08000000:2048", "-U", out("exists.bin")});
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains("Cannot open file " + out("exists.bin") + " for writing: File exists"),
                 qPrintable(r.err));
        QCOMPARE(read_file(out("exists.bin")), QByteArray("keep"));
    }

    // The raw image needs its address on the command line, while the DfuSe file carries its own.
    // Both rows must end with the same flash contents, so one test body serves them.
    void downloadWithLeave_data()
    {
        QTest::addColumn<QStringList>("args");
        const QString embed = QStringLiteral(QUORVEL_EMBED_DIR);
        QTest::newRow("raw image") << QStringList{"-a", "0", "-s", "0x08000000:leave", "-D", embed + "/firmware.bin"};
        QTest::newRow("DfuSe file") << QStringList{"-a", "0", "-s", ":leave", "-D", embed + "/firmware.dfu"};
    }

    void downloadWithLeave()
    {
        QFETCH(QStringList, args);
        const QByteArray image = read_file(QStringLiteral(QUORVEL_EMBED_DIR "/firmware.bin"));
        QVERIFY(image.size() > 0x10000 && image.size() < 0x20000); // ends in the 64 KiB sector
        const QByteArray old = noise(flashSize, 4);
        addUnit("unit", "42", old);
        setFile("unit", "leave-ms", "2000\n");

        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const Run r = dfuUtil(args);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY2(r.out.contains("Transitioning to dfuMANIFEST state"), qPrintable(r.out));

        const QByteArray flash = read_file(unitDir("unit") + "/flash.bin");
        QCOMPARE(flash.size(), flashSize);
        QCOMPARE(flash.left(image.size()), image);
        // the rest of the sectors it touched is erased, the rest of the flash untouched
        QCOMPARE(flash.mid(image.size(), 0x20000 - image.size()), QByteArray(0x20000 - image.size(), char(0xFF)));
        QCOMPARE(flash.mid(0x20000), old.mid(0x20000));

        // the unit runs its firmware for the leave time, then is back in DFU mode. The leave of a DfuSe file points
        // at the image's start first in some releases of dfu-util; where it does not, the pointer is still at the
        // last block written, which holds no vector table: the jump goes nowhere and the part hangs until plugged in
        // again
        const QByteArray away_until = read_file(unitDir("unit") + "/absent-until").trimmed();
        if (away_until == "never") {
            QVERIFY2(args.contains("-s") && args.at(args.indexOf("-s") + 1) == ":leave", away_until.constData());
            QVERIFY(write_file(unitDir("unit") + "/absent-until", QByteArray::number(before + 2000)));
        }
        const qint64 back = read_file(unitDir("unit") + "/absent-until").trimmed().toLongLong();
        QVERIFY(back >= before + 2000);
        const Run away = dfuUtil({"-l"});
        QCOMPARE(away.code, 0);
        if (QDateTime::currentMSecsSinceEpoch() < back)
            QCOMPARE(foundLines(away.out), QStringList{});
        const Run gone = dfuUtil({"-a", "0", "-s", "0x08000000:16", "-U", out("gone.bin")});
        if (QDateTime::currentMSecsSinceEpoch() < back) {
            QCOMPARE(gone.code, 74);
            QVERIFY2(gone.err.contains("No DFU capable USB device available"), qPrintable(gone.err));
        }
        QFile::remove(out("gone.bin"));

        QStringList lines;
        QTRY_VERIFY_WITH_TIMEOUT((lines = foundLines(dfuUtil({"-l"}).out)).size() == 4, 15000);
        QVERIFY(QDateTime::currentMSecsSinceEpoch() >= back);
        // enumerated anew: the next address on the bus, the same port
        QCOMPARE(lines.last(), expectedLine(1, 0, "42").replace("devnum=1", "devnum=2"));
        QVERIFY(!QFile::exists(unitDir("unit") + "/absent-until"));
        const Run check =
            dfuUtil({"-a", "0", "-s", "0x08000000:" + QString::number(image.size()), "-U", out("back.bin")});
        QCOMPARE(check.code, 0);
        QCOMPARE(read_file(out("back.bin")), image);
        QFile::remove(out("back.bin"));
    }

    // OTP cannot be erased: a second write only clears further bits, as programming does
    void programmingOnlyClearsBits()
    {
        addUnit("unit", "42");
        QVERIFY(write_file(out("first.bin"), QByteArray(32, char(0xF0))));
        QVERIFY(write_file(out("second.bin"), QByteArray(32, char(0x3C))));
        for (const char* file : {"first.bin", "second.bin"}) {
            const Run r = dfuUtil({"-a", "2", "-s", "0x1FFF7820", "-D", out(file)});
            QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        }
        const QByteArray otp = read_file(unitDir("unit") + "/otp.bin");
        QCOMPARE(otp.mid(32, 32), QByteArray(32, char(0x30)));
        QCOMPARE(otp.left(32), QByteArray(32, char(0xFF)));
        QCOMPARE(otp.mid(64), QByteArray(otpSize - 64, char(0xFF)));
    }

    void faults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("operation"); // list, upload, download
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QStringList>("messages"); // patterns, in dfu-util's stderr and stdout
        QTest::addColumn<int>("written");          // download: image bytes in flash after it
        QTest::addColumn<bool>("absent");          // unit away afterwards

        const QString denied =
            QRegularExpression::escape(embedded_dfu_util::cannot_open_device(1, "LIBUSB_ERROR_ACCESS"));
        QTest::newRow("access denied, listing")
            << "fault-access-denied" << QByteArray() << "list" << false << QStringList{denied} << -1 << false;
        QTest::newRow("access denied, upload")
            << "fault-access-denied" << QByteArray() << "upload" << true
            << QStringList{denied, "No DFU capable USB device available"} << -1 << false;
        QTest::newRow("vanishes during upload")
            << "fault-vanish-upload" << QByteArray("3") << "upload" << true
            << QStringList{embedded_dfu_util::request_failed("dfuse_upload", LIBUSB_ERROR_NO_DEVICE).pattern()} << -1
            << true;
        QTest::newRow("vanishes during download")
            << "fault-vanish-download" << QByteArray("5\n") << "download" << true
            << QStringList{embedded_dfu_util::request_failed("dfuse_download", LIBUSB_ERROR_NO_DEVICE).pattern()}
            << 5 * block << true;
        // the state and status as dfu-util reports them (each release adds its own text of the status)
        QTest::newRow("download error status")
            << "fault-download-error" << QByteArray("2") << "download" << true
            << QStringList{"state\\(10\\) = dfuERROR, status\\(6\\)", "Failed to write whole chunk"} << block << false;
        QTest::newRow("download error, other status")
            << "fault-download-error" << QByteArray("1 3") << "download" << true
            << QStringList{"state\\(10\\) = dfuERROR, status\\(3\\)", "Failed to write whole chunk"} << 0 << false;
    }

    void faults()
    {
        QFETCH(QString, fault);
        QFETCH(QByteArray, content);
        QFETCH(QString, operation);
        QFETCH(bool, fails);
        QFETCH(QStringList, messages);
        QFETCH(int, written);
        QFETCH(bool, absent);
        const QByteArray old = noise(flashSize, 5);
        const QByteArray image = noise(40000, 6);
        addUnit("unit", "42", old);
        setFile("unit", fault, content);
        setFile("unit", "leave-ms", "60000");
        QVERIFY(write_file(out("image.bin"), image));
        QFile::remove(out("up.bin"));

        Run r;
        if (operation == "list")
            r = dfuUtil({"-l"});
        else if (operation == "upload")
            r = dfuUtil({"-a", "0", "-s", "0x08000000:16384", "-U", out("up.bin")});
        else
            r = dfuUtil({"-a", "0", "-s", "0x08000000", "-D", out("image.bin")});
        QVERIFY2(fails ? endedInFailure(r.code) : r.code == 0, qPrintable(QString::number(r.code) + r.out + r.err));
        for (const QString& m : messages)
            QVERIFY2((r.err + r.out).contains(QRegularExpression(m)), qPrintable(m + " not in:\n" + r.out + r.err));
        QCOMPARE(foundLines(r.out), QStringList{});

        const QByteArray flash = read_file(unitDir("unit") + "/flash.bin");
        if (operation == "download") {
            // a partly written unit: the blocks before the fault, then the rest of the 16 KiB sector it lies in,
            // erased; the image's later sectors erased or untouched, as dfu-util erases them all before it writes
            // or each when it reaches it; nothing past the three sectors the image needs
            const int sector = 0x4000, erasedEnd = 3 * sector;
            const int faultSectorEnd = (written / sector + 1) * sector;
            QCOMPARE(flash.left(written), image.left(written));
            QCOMPARE(flash.mid(written, faultSectorEnd - written), QByteArray(faultSectorEnd - written, char(0xFF)));
            for (int at = faultSectorEnd; at < erasedEnd; at += sector)
                QVERIFY2(flash.mid(at, sector) == QByteArray(sector, char(0xFF)) ||
                             flash.mid(at, sector) == old.mid(at, sector),
                         qPrintable(QString::number(at, 16)));
            QCOMPARE(flash.mid(erasedEnd), old.mid(erasedEnd));
        } else {
            QCOMPARE(flash, old);
        }
        if (fault == "fault-vanish-upload")
            QCOMPARE(read_file(out("up.bin")), old.left(3 * block));

        QCOMPARE(QFile::exists(unitDir("unit") + "/absent-until"), absent);
        if (absent)
            QCOMPARE(foundLines(dfuUtil({"-l"}).out), QStringList{});
        // once the file is gone (and the unit back), it works again
        QVERIFY(QFile::remove(unitDir("unit") + '/' + fault));
        QFile::remove(unitDir("unit") + "/absent-until");
        QCOMPARE(foundLines(dfuUtil({"-l"}).out).size(), 4);
    }

    // The gate holds a write after its first N blocks while the file is there, and lets it go on to its end once it
    // is gone.
    void downloadHeldAtTheGate()
    {
        const QByteArray old = noise(flashSize, 8);
        const QByteArray image = noise(40000, 9);
        addUnit("unit", "42", old);
        setFile("unit", "hold-download", "3");
        QVERIFY(write_file(out("image.bin"), image));
        QProcess writer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_LIBRARY_PATH", QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath());
        env.insert("VUNIT_STATE_DIR", m_state);
        env.remove("VUNIT_TIMING");
        writer.setProcessEnvironment(env);
        writer.start(dfuUtilProgram(), {"-a", "0", "-s", "0x08000000", "-D", out("image.bin")});
        QVERIFY(writer.waitForStarted(5000));
        const QString flash = unitDir("unit") + "/flash.bin";
        QTRY_COMPARE_WITH_TIMEOUT(read_file(flash).left(3 * block), image.left(3 * block), 10000);

        // A whole listing later, which takes longer than the rest of the write would, it is still held there.
        QCOMPARE(foundLines(dfuUtil({"-l"}).out).size(), 4);
        QCOMPARE(writer.state(), QProcess::Running);
        QCOMPARE(read_file(flash).mid(3 * block, block), QByteArray(block, char(0xFF)));

        QVERIFY(QFile::remove(unitDir("unit") + "/hold-download"));
        QVERIFY(writer.waitForFinished(10000));
        QVERIFY2(writer.exitCode() == 0, writer.readAllStandardError().constData());
        QCOMPARE(read_file(flash).left(image.size()), image);
    }

    // The gates for reads hold a run where a unit that stops answering would: an upload past its first N blocks, or
    // every open (the listing's too). The run goes on to its end once the file is gone.
    void readsHeldAtTheGate_data()
    {
        QTest::addColumn<QByteArray>("gate");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("args");
        // Length of the upload, or 0 for the listing, which has no output file and is judged by
        // its lines instead.
        QTest::addColumn<int>("bytes");
        // An empty gate file counts as 0, so the run is held before its first block. The second
        // row lets one of its four blocks pass.
        QTest::newRow("the OTP block, hold-upload 0")
            << QByteArray("hold-upload") << QByteArray() << QStringList{"-a", "2", "-s", "0x1FFF7800:512"} << 512;
        QTest::newRow("a read-back past its first block, hold-upload 1")
            << QByteArray("hold-upload") << QByteArray("1") << QStringList{"-a", "0", "-s", "0x08000000:8192"} << 8192;
        QTest::newRow("the listing, hold-open") << QByteArray("hold-open") << QByteArray() << QStringList{"-l"} << 0;
    }

    void readsHeldAtTheGate()
    {
        QFETCH(QByteArray, gate);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, args);
        QFETCH(int, bytes);
        const QByteArray flash = noise(flashSize, 12);
        addUnit("unit", "42", flash);
        setFile("unit", QString::fromLatin1(gate), content);
        // The same unit without the gate, in a state directory of its own: what the held run would have done.
        QTemporaryDir free_state;
        QVERIFY(QDir().mkpath(free_state.path() + "/unit"));
        QVERIFY(write_file(free_state.path() + "/unit/serial", "42\n"));
        QVERIFY(write_file(free_state.path() + "/unit/flash.bin", flash));

        const QString file = out("held.bin");
        QFile::remove(file);
        QStringList held_args = args;
        if (bytes > 0)
            held_args << "-U" << file;
        QProcess held;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_LIBRARY_PATH", QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath());
        env.insert("VUNIT_STATE_DIR", m_state);
        env.remove("VUNIT_TIMING");
        held.setProcessEnvironment(env);
        held.start(dfuUtilProgram(), held_args);
        QVERIFY(held.waitForStarted(5000));

        // The whole run over the free unit, started after the held one, ends; the held one goes on waiting.
        m_extraEnv << "VUNIT_STATE_DIR=" + free_state.path();
        QStringList free_args = args;
        if (bytes > 0)
            free_args << "-U" << out("free.bin");
        QFile::remove(out("free.bin"));
        const Run reference = dfuUtil(free_args);
        QVERIFY2(reference.code == 0, qPrintable(reference.err));
        m_extraEnv.clear();
        QCOMPARE(held.state(), QProcess::Running);

        QVERIFY(QFile::remove(unitDir("unit") + "/" + QString::fromLatin1(gate)));
        QVERIFY(held.waitForFinished(10000));
        QVERIFY2(held.exitCode() == 0, held.readAllStandardError().constData());
        if (bytes > 0)
            QCOMPARE(read_file(file),
                     bytes == 512 ? read_file(unitDir("unit") + "/otp.bin").left(512) : flash.left(bytes));
        else
            QCOMPARE(foundLines(QString::fromLocal8Bit(held.readAllStandardOutput())).size(), 4);
    }

    void readBackDiffers_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("offset");
        // The fault file names the place of the changed byte in decimal or in hex; an empty one
        // means 4096. The upload starts at the beginning of the flash, so the same offset applies
        // to file and memory.
        QTest::newRow("given offset") << QByteArray("100") << 100;
        QTest::newRow("hex offset") << QByteArray("0x1800") << 0x1800;
        QTest::newRow("default offset") << QByteArray() << 4096;
    }

    void readBackDiffers()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, offset);
        const QByteArray flash = noise(flashSize, 7);
        addUnit("unit", "42", flash);
        setFile("unit", "fault-readback", content);
        const Run r = dfuUtil({"-a", "0", "-s", "0x08000000:8192", "-U", out("rb.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QByteArray expected = flash.left(8192);
        expected[offset] = char(~expected[offset]);
        QCOMPARE(read_file(out("rb.bin")), expected);
        QCOMPARE(read_file(unitDir("unit") + "/flash.bin"), flash);
        QFile::remove(out("rb.bin"));
    }

    // a delay per request is a lower bound on how long a listing takes; the answers stay right
    void slowUnit()
    {
        addUnit("unit", "42");
        setFile("unit", "fault-slow", "20");
        QElapsedTimer timer;
        timer.start();
        const Run r = dfuUtil({"-l"});
        // four opens and four string reads (language and name) per alternate setting, and as
        // many for the serial number
        QVERIFY(timer.elapsed() >= 4 * (1 + 4) * 20);
        QCOMPARE(r.code, 0);
        QCOMPARE(foundLines(r.out).size(), 4);
        QCOMPARE(foundLines(r.out).last(), expectedLine(1, 0, "42"));
    }

    // The rows fix the order of precedence: the environment wins over the unit's file, that wins
    // over the state directory's file, and without any setting the unit is fast.
    void timing_data()
    {
        QTest::addColumn<QByteArray>("stateFile"); // <state dir>/timing, empty: none
        QTest::addColumn<QByteArray>("unitFile");  // <unit>/timing, empty: none
        QTest::addColumn<QString>("env");          // VUNIT_TIMING, empty: unset
        QTest::addColumn<bool>("realistic");

        QTest::newRow("default") << QByteArray() << QByteArray() << QString() << false;
        QTest::newRow("state dir setting") << QByteArray("realistic\n") << QByteArray() << QString() << true;
        QTest::newRow("unit setting over state dir")
            << QByteArray("realistic") << QByteArray("fast") << QString() << false;
        QTest::newRow("environment over files")
            << QByteArray("realistic") << QByteArray("realistic") << "fast" << false;
        QTest::newRow("environment") << QByteArray() << QByteArray() << "realistic" << true;
    }

    void timing()
    {
        QFETCH(QByteArray, stateFile);
        QFETCH(QByteArray, unitFile);
        QFETCH(QString, env);
        QFETCH(bool, realistic);
        addUnit("unit", "42");
        if (!stateFile.isEmpty())
            QVERIFY(write_file(m_state + "/timing", stateFile));
        if (!unitFile.isEmpty())
            setFile("unit", "timing", unitFile);
        if (!env.isEmpty())
            m_extraEnv << "VUNIT_TIMING=" + env;
        QVERIFY(write_file(out("one.bin"), noise(block, 8)));

        const Run r = dfuUtil({"-v", "-v", "-a", "0", "-s", "0x08000000", "-D", out("one.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        // the erase of the first 16 KiB sector announces its time through the poll timeout
        const QRegularExpression poll("Poll timeout (\\d+) ms");
        QList<int> polls;
        for (auto it = poll.globalMatch(r.out + r.err); it.hasNext();)
            polls << it.next().captured(1).toInt();
        QVERIFY(!polls.isEmpty());
        QCOMPARE(polls.contains(500), realistic);
        if (!realistic)
            for (int ms : polls)
                QCOMPARE(ms, 0);
        QCOMPARE(read_file(unitDir("unit") + "/flash.bin").left(block), read_file(out("one.bin")));
    }

    // A block that does not lie wholly in the flash is refused, not cut short
    void readPastTheEnd()
    {
        addUnit("unit", "42");
        const Run r = dfuUtil({"-a", "0", "-s", "0x080FF000:16384", "-U", out("past.bin")});
        QVERIFY2(endedInFailure(r.code), qPrintable(QString::number(r.code) + r.err));
        QVERIFY2(r.err.contains(embedded_dfu_util::request_failed("dfuse_upload", LIBUSB_ERROR_PIPE)),
                 qPrintable(r.err));
        // the 4 KiB that lie in the flash at most, never the 16 KiB asked for
        QVERIFY(read_file(out("past.bin")).size() <= 4096);
        QCOMPARE(read_file(unitDir("unit") + "/dfu-state").trimmed(), QByteArray("10 1")); // errTARGET
        QFile::remove(out("past.bin"));
    }

    void stateOutlivesARun_data()
    {
        QTest::addColumn<QByteArray>("start"); // dfu-state as found
        QTest::addColumn<QString>("state");    // what dfu-util finds first
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("recovery"); // what dfu-util does about it
        // The file holds the state number and then the status number. A missing status reads as 0,
        // as in the "9" row, and a line feed at the end does no harm.
        QTest::newRow("corrupt firmware") << QByteArray("10 10\n") << "dfuERROR" << 10 << "Clearing status";
        QTest::newRow("vendor error") << QByteArray("10 11") << "dfuERROR" << 11 << "Clearing status";
        QTest::newRow("interrupted upload")
            << QByteArray("9") << "dfuUPLOAD-IDLE" << 0 << "Aborting previous incomplete transfer";
        QTest::newRow("interrupted download")
            << QByteArray("5 0") << "dfuDNLOAD-IDLE" << 0 << "Aborting previous incomplete transfer";
        // State 4 passes only during an operation, so a unit found with it starts in dfuIDLE. The
        // null recovery tells the test to look for no message.
        QTest::newRow("busy is no state to start in") << QByteArray("4 0") << "dfuIDLE" << 0 << QString();
    }

    // The unit starts in the state it was left in; dfu-util brings it back to dfuIDLE
    void stateOutlivesARun()
    {
        QFETCH(QByteArray, start);
        QFETCH(QString, state);
        QFETCH(int, status);
        QFETCH(QString, recovery);
        const QByteArray flash = noise(flashSize, 9);
        addUnit("unit", "42", flash);
        setFile("unit", "dfu-state", start);
        const Run r = dfuUtil({"-a", "0", "-s", "0x08000000:4096", "-U", out("up.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const embedded_dfu_util::Status first = embedded_dfu_util::first_status(r.out);
        QVERIFY2(first.state == state && first.status == status, qPrintable(r.out));
        // releases differ in the case of the first letter
        if (!recovery.isEmpty())
            QVERIFY2(r.out.contains(recovery, Qt::CaseInsensitive), qPrintable(r.out));
        QCOMPARE(read_file(out("up.bin")), flash.left(4096));
        QFile::remove(out("up.bin"));
    }

    // A failed write leaves dfuERROR behind for the next run, which clears it
    void errorOfOneRunMeetsTheNext()
    {
        addUnit("unit", "42");
        setFile("unit", "fault-download-error", "1 7");
        QVERIFY(write_file(out("image.bin"), noise(block, 10)));
        QCOMPARE(dfuUtil({"-a", "0", "-s", "0x08000000", "-D", out("image.bin")}).code, 74);
        QCOMPARE(read_file(unitDir("unit") + "/dfu-state").trimmed(), QByteArray("10 7"));
        QVERIFY(QFile::remove(unitDir("unit") + "/fault-download-error"));
        const Run r = dfuUtil({"-a", "0", "-s", "0x08000000", "-D", out("image.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const embedded_dfu_util::Status first = embedded_dfu_util::first_status(r.out);
        QVERIFY2(first.state == "dfuERROR" && first.status == 7, qPrintable(r.out));
        QVERIFY2(r.out.contains("Clearing status", Qt::CaseInsensitive), qPrintable(r.out));
        QCOMPARE(read_file(unitDir("unit") + "/flash.bin").left(block), read_file(out("image.bin")));
    }

    void readProtection_data()
    {
        QTest::addColumn<QStringList>("args");
        // These names are relative and resolve against the working directory dfuUtil sets, because
        // out() is not at hand for the row while its data is built.
        QTest::newRow("flash upload") << QStringList{"-a", "0", "-s", "0x08000000:2048", "-U", "up.bin"};
        QTest::newRow("OTP upload") << QStringList{"-a", "2", "-s", "0x1FFF7800:512", "-U", "up.bin"};
        QTest::newRow("option bytes upload") << QStringList{"-a", "1", "-s", "0x1FFFC000:16", "-U", "up.bin"};
        QTest::newRow("erase and write") << QStringList{"-a", "0", "-s", "0x08000000", "-D", "image.bin"};
        QTest::newRow("OTP write") << QStringList{"-a", "2", "-s", "0x1FFF7800", "-D", "image.bin"};
        QTest::newRow("mass erase") << QStringList{"-a", "0", "-s", ":mass-erase:force", "-D", "image.bin"};
    }

    // RDP level 1: the unit points at, reads, erases and writes nothing (the option bytes
    // included) and is left in dfuERROR, errVENDOR
    void readProtection()
    {
        QFETCH(QStringList, args);
        const QByteArray flash = noise(flashSize, 11), otp = noise(otpSize, 12);
        addUnit("unit", "42", flash, otp);
        setFile("unit", "read-protected", "");
        QVERIFY(write_file(out("image.bin"), noise(64, 13)));
        QFile::remove(out("up.bin"));
        const Run r = dfuUtil(args);
        QVERIFY2(r.code == 74, qPrintable(r.out + r.err));
        QCOMPARE(read_file(unitDir("unit") + "/dfu-state").trimmed(), QByteArray("10 11"));
        QVERIFY(read_file(out("up.bin")).isEmpty());
        QFile::remove(out("up.bin"));
        QCOMPARE(read_file(unitDir("unit") + "/flash.bin"), flash);
        QCOMPARE(read_file(unitDir("unit") + "/otp.bin"), otp);
    }

    // Read unprotect erases the flash, lifts the protection and resets; with nothing to start
    // the bootloader is straight back, at a new address
    void readUnprotect()
    {
        addUnit("unit", "42", noise(flashSize, 14));
        setFile("unit", "read-protected", "");
        setFile("unit", "leave-ms", "60000");
        QVERIFY(write_file(out("image.bin"), noise(64, 15)));
        const Run r = dfuUtil({"-a", "0", "-s", ":unprotect:force", "-D", out("image.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY2(r.out.contains("Device disconnects, erases flash and resets now"), qPrintable(r.out));
        QCOMPARE(read_file(unitDir("unit") + "/flash.bin"), QByteArray(flashSize, char(0xFF)));
        QVERIFY(!QFile::exists(unitDir("unit") + "/read-protected"));
        QStringList lines;
        QTRY_VERIFY_WITH_TIMEOUT((lines = foundLines(dfuUtil({"-l"}).out)).size() == 4, 5000);
        QCOMPARE(lines.last(), expectedLine(1, 0, "42").replace("devnum=1", "devnum=2"));
        const Run up = dfuUtil({"-a", "0", "-s", "0x08000000:2048", "-U", out("up.bin")});
        QVERIFY2(up.code == 0, qPrintable(up.out + up.err));
        QFile::remove(out("up.bin"));
    }

    void reenumeration_data()
    {
        QTest::addColumn<QStringList>("others"); // other units on the bus, with their addresses
        QTest::addColumn<int>("address");        // the unit's address when it is back
        QTest::newRow("next address") << QStringList{} << 2;
        // Unit a starts at address 1. With c at 7 the next one is 8; the gap between is not used.
        QTest::newRow("after the highest in use") << QStringList{"b", "c=7"} << 8;
        // With 127 taken there is nothing above, so the search starts again from the bottom. The
        // unit has given up its own address 1, and that is the lowest free one.
        QTest::newRow("wraps at 127 to the lowest free") << QStringList{"b=127", "c=2"} << 1;
    }

    // Plugged in again after leaving DFU mode, the unit gets the next free address
    void reenumeration()
    {
        QFETCH(QStringList, others);
        QFETCH(int, address);
        addUnit("a", "A");
        setFile("a", "leave-ms", "60000");
        for (const QString& o : others) {
            addUnit(o.section('=', 0, 0), o.section('=', 0, 0).toUpper());
            if (o.contains('='))
                setFile(o.section('=', 0, 0), "address", o.section('=', 1).toLatin1());
        }
        QVERIFY(write_file(out("junk.bin"), QByteArray(block, char(0xFF))));
        const Run r = dfuUtil({"-S", "A", "-a", "0", "-s", "0x08000000:leave", "-D", out("junk.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(read_file(unitDir("a") + "/address").trimmed().toInt(), address);
        QVERIFY(QFile::remove(unitDir("a") + "/absent-until"));
        QStringList lines;
        QTRY_VERIFY_WITH_TIMEOUT((lines = foundLines(dfuUtil({"-S", "A", "-l"}).out)).size() == 4, 5000);
        QVERIFY2(lines.last().contains(QStringLiteral("devnum=%1, cfg=1, intf=0, path=\"1-1\"").arg(address)),
                 qPrintable(lines.last()));
    }

    void leaveWithoutApplication_data()
    {
        QTest::addColumn<bool>("emptyCheck");
        QTest::newRow("the part hangs") << false;
        QTest::newRow("a bootloader with the empty check") << true;
    }

    // With no valid vector table the jump to the application goes nowhere: the part is back
    // only when plugged in again in DFU mode, unless its bootloader checks for an empty flash
    void leaveWithoutApplication()
    {
        QFETCH(bool, emptyCheck);
        addUnit("unit", "42");
        setFile("unit", "leave-ms", "60000");
        if (emptyCheck)
            setFile("unit", "fault-empty-check", "");
        QVERIFY(write_file(out("junk.bin"), QByteArray(block, char(0xFF))));
        const Run r = dfuUtil({"-a", "0", "-s", "0x08000000:leave", "-D", out("junk.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QStringList lines;
        if (emptyCheck) {
            // back long before the leave time of an application
            const qint64 back = read_file(unitDir("unit") + "/absent-until").trimmed().toLongLong();
            QVERIFY(back > 0 && back <= QDateTime::currentMSecsSinceEpoch() + 1000);
            QTRY_VERIFY_WITH_TIMEOUT((lines = foundLines(dfuUtil({"-l"}).out)).size() == 4, 20000);
            return;
        }
        QCOMPARE(read_file(unitDir("unit") + "/absent-until").trimmed(), QByteArray("never"));
        QCOMPARE(foundLines(dfuUtil({"-l"}).out), QStringList{});
        // plugged in again
        QVERIFY(QFile::remove(unitDir("unit") + "/absent-until"));
        lines = foundLines(dfuUtil({"-l"}).out);
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.last(), expectedLine(1, 0, "42").replace("devnum=1", "devnum=2"));
    }

    void leaveJumpsToThePointer_data()
    {
        QTest::addColumn<quint32>("table");   // where the image with a valid vector table is written first
        QTest::addColumn<quint32>("pointer"); // the address of the leave request
        QTest::addColumn<bool>("starts");     // whether the application runs (else the part hangs)
        QTest::newRow("table at the pointer") << 0x08004000u << 0x08004000u << true;
        QTest::newRow("table at the flash start, pointer past it") << 0x08000000u << 0x08004000u << false;
        QTest::newRow("pointer outside the flash") << 0x08000000u << 0x1FFF7800u << false;
    }

    // The bootloader jumps to the vector table at the address pointer, which dfu-util sets just before it asks to
    // leave
    void leaveJumpsToThePointer()
    {
        QFETCH(quint32, table);
        QFETCH(quint32, pointer);
        QFETCH(bool, starts);
        addUnit("unit", "42");
        setFile("unit", "leave-ms", "60000");
        QByteArray image = noise(block, 21);
        const quint32 words[] = {0x20020000u, table + 0x101u}; // stack at the top of SRAM, a Thumb reset vector
        for (int i = 0; i < 8; ++i)
            image[i] = char(words[i / 4] >> (8 * (i % 4)) & 0xFF);
        QVERIFY(write_file(out("app.bin"), image));
        const QString at = QStringLiteral("0x%1").arg(table, 8, 16, QLatin1Char('0'));
        QCOMPARE(dfuUtil({"-a", "0", "-s", at, "-D", out("app.bin")}).code, 0);
        // the leave request ends a write at the pointer: of the image where the table is to be, else of a blank block
        // (in the flash that erases only the pointer's sector, and a blank OTP block changes nothing)
        const bool otp = pointer >= 0x1FFF0000u;
        QVERIFY(write_file(out("blank.bin"), QByteArray(otp ? 16 : block, char(0xFF))));
        const QString leave = QStringLiteral("0x%1:leave").arg(pointer, 8, 16, QLatin1Char('0'));
        const Run r =
            dfuUtil({"-a", otp ? "2" : "0", "-s", leave, "-D", pointer == table ? out("app.bin") : out("blank.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const QByteArray until = read_file(unitDir("unit") + "/absent-until").trimmed();
        if (starts)
            QVERIFY2(until.toLongLong() > QDateTime::currentMSecsSinceEpoch() + 30000, until.constData());
        else
            QCOMPARE(until, QByteArray("never"));
    }

    // The option bytes are written as the part writes them: all of them at once, after which the part resets to
    // take them (the unit leaves the bus and is back at once); a read protection byte other than 0xAA puts the
    // part at level 1
    void optionBytes_data()
    {
        QTest::addColumn<int>("rdp");
        QTest::addColumn<bool>("protects");
        QTest::newRow("level 0") << 0xAA << false;
        QTest::newRow("level 1") << 0x55 << true;
    }

    void optionBytes()
    {
        QFETCH(int, rdp);
        QFETCH(bool, protects);
        const QByteArray flash = noise(flashSize, 22);
        addUnit("unit", "42", flash);
        setFile("unit", "leave-ms", "60000");
        const Run before = dfuUtil({"-a", "1", "-s", "0x1FFFC000:16", "-U", out("factory.bin")});
        QVERIFY2(before.code == 0, qPrintable(before.out + before.err));
        QByteArray options = read_file(out("factory.bin"));
        QCOMPARE(options.toHex(), QByteArray("efaaffffffffffffff0fffffffffffff"));
        options[1] = char(rdp);
        options[8] = char(0xF0); // write protection of sectors 0-3
        QVERIFY(write_file(out("options.bin"), options));
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        dfuUtil({"-a", "1", "-s", "0x1FFFC000", "-D", out("options.bin")}); // the reset may cut its last request
        QCOMPARE(read_file(unitDir("unit") + "/option.bin"), options);
        QCOMPARE(QFile::exists(unitDir("unit") + "/read-protected"), protects);
        // reset, not started: back at once, at a new address
        const qint64 back = read_file(unitDir("unit") + "/absent-until").trimmed().toLongLong();
        QVERIFY2(back >= start && back <= QDateTime::currentMSecsSinceEpoch() + 1000,
                 qPrintable(QString::number(back)));
        QStringList lines;
        QTRY_VERIFY_WITH_TIMEOUT((lines = foundLines(dfuUtil({"-l"}).out)).size() == 4, 5000);
        QFile::remove(out("after.bin"));
        const Run after = dfuUtil({"-a", "1", "-s", "0x1FFFC000:16", "-U", out("after.bin")});
        if (protects) {
            QVERIFY(after.code != 0);
            // read unprotect lifts the protection and gives the read protection byte level 0's value again
            QVERIFY(write_file(out("image.bin"), noise(64, 23)));
            QCOMPARE(dfuUtil({"-a", "0", "-s", ":unprotect:force", "-D", out("image.bin")}).code, 0);
            QVERIFY(!QFile::exists(unitDir("unit") + "/read-protected"));
            QCOMPARE(read_file(unitDir("unit") + "/option.bin").toHex(), options.toHex().replace(2, 2, "aa"));
            return;
        }
        QVERIFY2(after.code == 0, qPrintable(after.out + after.err));
        QCOMPARE(read_file(out("after.bin")), options);
        QCOMPARE(read_file(unitDir("unit") + "/flash.bin"), flash);
    }

    // Direct calls, as libusb answers them
    void libusbApi()
    {
        // The accented letter and the euro sign are multi-byte UTF-8 but one character each, so
        // the serial has seven characters.
        addUnit("unit", "S\xc3\xa9rie-\xe2\x82\xac");
        // These calls run in the test's own process, so the library takes the state directory from
        // this environment and not from the one dfuUtil builds.
        qputenv("VUNIT_STATE_DIR", m_state.toLocal8Bit());
        libusb_context* ctx = nullptr;
        QCOMPARE(libusb_init(&ctx), 0);
        libusb_device_handle* a = libusb_open_device_with_vid_pid(ctx, 0x0483, 0xdf11);
        libusb_device_handle* b = libusb_open_device_with_vid_pid(ctx, 0x0483, 0xdf11);
        QVERIFY(a && b);
        QVERIFY(!libusb_open_device_with_vid_pid(ctx, 0x0483, 0x5740));
        QCOMPARE(libusb_get_device_speed(libusb_get_device(a)), int(LIBUSB_SPEED_FULL));

        // no claim: nothing to release, no alternate setting to choose
        QCOMPARE(libusb_release_interface(a, 0), int(LIBUSB_ERROR_NOT_FOUND));
        QCOMPARE(libusb_set_interface_alt_setting(a, 0, 1), int(LIBUSB_ERROR_NOT_FOUND));
        QCOMPARE(libusb_claim_interface(a, 0), 0);
        // A handle may claim an interface it already holds, whereas a second handle is refused,
        // even from the same process. Releasing it once is enough to let b have it.
        QCOMPARE(libusb_claim_interface(a, 0), 0);
        QCOMPARE(libusb_claim_interface(b, 0), int(LIBUSB_ERROR_BUSY));
        QCOMPARE(libusb_set_interface_alt_setting(a, 0, 1), 0);
        QCOMPARE(libusb_release_interface(a, 0), 0);
        QCOMPARE(libusb_claim_interface(b, 0), 0);

        unsigned char text[128];
        // The result is the length without the closing zero. Each character outside ASCII becomes
        // one question mark, which gives "S?rie-?" and 7.
        QCOMPARE(libusb_get_string_descriptor_ascii(b, 3, text, sizeof text), 7);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(text)), QByteArray("S?rie-?"));
        QCOMPARE(libusb_strerror(LIBUSB_ERROR_BUSY), "Resource busy");

        // a GETSTATUS that gives up before a sector erase ends times out; a patient one waits
        qputenv("VUNIT_TIMING", "realistic");
        libusb_device_handle* c = libusb_open_device_with_vid_pid(ctx, 0x0483, 0xdf11);
        qunsetenv("VUNIT_TIMING");
        QVERIFY(c);
        // Closing b gives up its claim; without this the claim through c would be refused as busy.
        libusb_close(b);
        QCOMPARE(libusb_claim_interface(c, 0), 0);
        unsigned char erase[5] = {0x41, 0x00, 0x00, 0x00, 0x08};
        QCOMPARE(libusb_control_transfer(c, 0x21, 1, 0, 0, erase, 5, 1000), 5);
        unsigned char status[6];
        // The first status request after the command starts the erase and reports it as busy. The
        // next one waits for its end, so with a 50 ms limit it times out and with 1000 ms it gets
        // the idle state.
        QCOMPARE(libusb_control_transfer(c, 0xA1, 3, 0, 0, status, 6, 1000), 6);
        QCOMPARE(int(status[4]), 4); // dfuDNBUSY, 500 ms
        QCOMPARE(libusb_control_transfer(c, 0xA1, 3, 0, 0, status, 6, 50), int(LIBUSB_ERROR_TIMEOUT));
        QCOMPARE(libusb_control_transfer(c, 0xA1, 3, 0, 0, status, 6, 1000), 6);
        QCOMPARE(int(status[4]), 5); // dfuDNLOAD-IDLE
        libusb_close(c);
        libusb_close(a);
        libusb_exit(ctx);
        qunsetenv("VUNIT_STATE_DIR");
    }

    // One program at a time: a second claim is refused while the first runs, and a run whose
    // unit left the bus sees it gone at its next request
    void exclusiveAccess()
    {
        addUnit("unit", "42");
        setFile("unit", "fault-slow", "60");
        QProcess first;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_LIBRARY_PATH", QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath());
        env.insert("VUNIT_STATE_DIR", m_state);
        first.setProcessEnvironment(env);
        first.setProcessChannelMode(QProcess::MergedChannels);
        QByteArray firstOut;
        connect(&first, &QProcess::readyRead, this, [&] { firstOut += first.readAll(); });
        first.start(dfuUtilProgram(), {"-a", "0", "-s", "0x08000000:262144", "-U", out("holder.bin")});
        QTRY_VERIFY_WITH_TIMEOUT(firstOut.contains("Claiming USB DFU Interface"), 20000);

        const Run second = dfuUtil({"-a", "0", "-s", "0x08000000:2048", "-U", out("held.bin")});
        QVERIFY2(endedInFailure(second.code), qPrintable(QString::number(second.code) + second.err));
        QVERIFY2(second.err.contains("Cannot claim interface"), qPrintable(second.err));
        // a listing claims nothing, so it sees the unit all the same
        QCOMPARE(foundLines(dfuUtil({"-l"}).out).size(), 4);
        QVERIFY(first.state() == QProcess::Running);

        // unplugged by hand while the first run reads
        setFile("unit", "absent-until", QByteArray::number(QDateTime::currentMSecsSinceEpoch() + 60000));
        QVERIFY(first.waitForFinished(30000));
        firstOut += first.readAll();
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QVERIFY2(endedInFailure(first.exitCode()), firstOut.constData());
        QVERIFY2(QString::fromLocal8Bit(firstOut).contains(
                     embedded_dfu_util::request_failed("dfuse_upload", LIBUSB_ERROR_NO_DEVICE)),
                 firstOut.constData());

        QVERIFY(QFile::remove(unitDir("unit") + "/absent-until"));
        QVERIFY(QFile::remove(unitDir("unit") + "/fault-slow"));
        QFile::remove(out("held.bin"));
        const Run again = dfuUtil({"-a", "0", "-s", "0x08000000:2048", "-U", out("held.bin")});
        QVERIFY2(again.code == 0, qPrintable(again.out + again.err));
        QFile::remove(out("holder.bin"));
        QFile::remove(out("held.bin"));
    }

    void flashSizes_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("layout"); // empty: the unit does not open
        QTest::newRow("1 MiB") << flashSize << "04*016Kg,01*064Kg,07*128Kg";
        // 4 x 16 + 64 + 128 = 256 KiB, so just one of the large sectors is left in the layout.
        QTest::newRow("256 KiB") << 256 * 1024 << "04*016Kg,01*064Kg,01*128Kg";
        // Four small sectors take 64 KiB. The remaining 36 KiB do not fill the 64 KiB sector, so
        // it is left out and not shortened.
        QTest::newRow("whole sectors only") << 100 * 1024 << "04*016Kg";
        QTest::newRow("one sector") << 0x4000 << "01*016Kg";
        QTest::newRow("larger than the part") << 4 * flashSize << "04*016Kg,01*064Kg,07*128Kg";
        // Not even one sector fits, and a unit without any memory to offer does not open.
        QTest::newRow("less than a sector") << 100 << "";
    }

    // The memory layout follows flash.bin, never past the part's own flash
    void flashSizes()
    {
        QFETCH(int, size);
        QFETCH(QString, layout);
        addUnit("unit", "42", noise(size, 16));
        const Run r = dfuUtil({"-l"});
        QCOMPARE(r.code, 0);
        if (layout.isEmpty()) {
            QCOMPARE(foundLines(r.out), QStringList{});
            QVERIFY2(r.err.contains(embedded_dfu_util::cannot_open_device(1, "LIBUSB_ERROR_IO")), qPrintable(r.err));
            return;
        }
        QVERIFY2(r.out.contains("name=\"@Internal Flash  /0x08000000/" + layout + "\""), qPrintable(r.out));
        if (size > flashSize) {
            // the OTP stays where it is, whatever flash.bin holds
            const Run otp = dfuUtil({"-a", "2", "-s", "0x1FFF7800:512", "-U", out("otp.bin")});
            QCOMPARE(otp.code, 0);
            QCOMPARE(read_file(out("otp.bin")), read_file(unitDir("unit") + "/otp.bin").left(512));
            QFile::remove(out("otp.bin"));
        }
    }

    void unusableFlash_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty") << "empty";
        QTest::newRow("a directory") << "directory";
        QTest::newRow("a link out of the unit") << "link";
    }

    // No answer at all rather than an upload of nothing that looks like success
    void unusableFlash()
    {
        QFETCH(QString, kind);
        addUnit("unit", "42");
        const QString flash = unitDir("unit") + "/flash.bin";
        const QByteArray outside = noise(flashSize, 17);
        QVERIFY(write_file(out("outside.bin"), outside));
        if (kind == "empty")
            QVERIFY(write_file(flash, {}));
        else if (kind == "directory")
            QVERIFY(QDir().mkpath(flash));
        else
            QVERIFY(QFile::link(out("outside.bin"), flash));
        const Run r = dfuUtil({"-a", "0", "-s", "0x08000000", "-D", out("outside.bin")});
        QCOMPARE(r.code, 74);
        QVERIFY2(r.err.contains(embedded_dfu_util::cannot_open_device(1, "LIBUSB_ERROR_IO")) &&
                     r.err.contains("No DFU capable USB device available"),
                 qPrintable(r.err));
        QCOMPARE(read_file(out("outside.bin")), outside);
    }

    // The unit's own files are replaced, never written through a link to elsewhere
    void noWriteThroughLinks()
    {
        addUnit("unit", "42");
        setFile("unit", "leave-ms", "60000");
        QVERIFY(write_file(out("target"), "keep"));
        QVERIFY(QFile::link(out("target"), unitDir("unit") + "/absent-until"));
        QVERIFY(QFile::link(out("target"), unitDir("unit") + "/dfu-state"));
        QVERIFY(QFile::link(out("target"), unitDir("unit") + "/address"));
        QVERIFY(write_file(out("image.bin"), QByteArray(block, char(0xFF))));
        const Run r = dfuUtil({"-a", "0", "-s", "0x08000000:leave", "-D", out("image.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(read_file(out("target")), QByteArray("keep"));
        QVERIFY(!QFileInfo(unitDir("unit") + "/absent-until").isSymLink());
        QVERIFY(!QFileInfo(unitDir("unit") + "/address").isSymLink());
    }

    void leaveTimeIsClamped()
    {
        addUnit("unit", "42",
                read_file(QStringLiteral(QUORVEL_EMBED_DIR "/firmware.bin")).leftJustified(flashSize, char(0xFF)));
        setFile("unit", "leave-ms", "99999999999999999999");
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const Run r =
            dfuUtil({"-a", "0", "-s", "0x08000000:leave", "-D", QStringLiteral(QUORVEL_EMBED_DIR "/firmware.bin")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const qint64 back = read_file(unitDir("unit") + "/absent-until").trimmed().toLongLong();
        QVERIFY(back >= before + 60 * 60 * 1000);
        QVERIFY(back <= QDateTime::currentMSecsSinceEpoch() + 24 * 60 * 60 * 1000);
    }

    // A line break would let a serial number write dfu-util's lines
    void serialWithLineFeedIsRefused()
    {
        // Printed as it is, the serial would start a line of its own with "Found " and look like
        // another unit. Exactly four lines with UNKNOWN prove that it is replaced as a whole.
        addUnit("unit", "X\nFound DFU: [0483:df11] fake");
        const Run r = dfuUtil({"-l"});
        QCOMPARE(r.code, 0);
        QCOMPARE(foundLines(r.out), (QStringList{expectedLine(1, 3, "UNKNOWN"), expectedLine(1, 2, "UNKNOWN"),
                                                 expectedLine(1, 1, "UNKNOWN"), expectedLine(1, 0, "UNKNOWN")}));
    }

    // All names sorted before the cap of one bus's 127 addresses
    void manyUnits()
    {
        // Made from last to first, with numbers padded to three digits so that name order is
        // number order: u001 has to come first although it is created last.
        for (int i = 300; i >= 1; --i)
            addUnit(QStringLiteral("u%1").arg(i, 3, 10, QLatin1Char('0')), QStringLiteral("S%1").arg(i),
                    QByteArray(0x4000, char(0xFF)), QByteArray(otpSize, char(0xFF)));
        qputenv("VUNIT_STATE_DIR", m_state.toLocal8Bit());
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(nullptr, &list);
        // Three hundred directories, but the list stops at the number of addresses on one bus.
        QCOMPARE(n, ssize_t(127));
        QList<int> ports;
        for (ssize_t i = 0; i < n; ++i)
            ports << libusb_get_port_number(list[i]);
        libusb_free_device_list(list, 1);
        qunsetenv("VUNIT_STATE_DIR");
        std::sort(ports.begin(), ports.end());
        // First 1 and last 127 after sorting: the ports cover the range of the bus and none lies
        // beyond it.
        QCOMPARE(ports.first(), 1);
        QCOMPARE(ports.last(), 127);
        // Shows which units were kept: S1 is the first by name and present, S128 is the first one
        // past the cap and cannot be found.
        const Run r = dfuUtil({"-S", "S1", "-l"});
        QCOMPARE(foundLines(r.out).size(), 4);
        QCOMPARE(foundLines(dfuUtil({"-S", "S128", "-l"}).out), QStringList{});
    }
};

// Runs the tests with a QCoreApplication: the event loop is there for the processes and the timed
// waits, but no display is needed.
QTEST_GUILESS_MAIN(TestVunit)
#include "tst_vunit.moc"
