// Runs the real generator as a child process and reads what it wrote with an
// independent reading of each format.

#include "file_io.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using file_io::read_file;

namespace {

// Start of the image in the address space: vectors are turned into offsets by subtracting it, and
// the DfuSe element must name it as its target address.
constexpr quint32 flash_base = 0x08000000;
// The three markers differ in their first byte alone. Read as a little-endian word, this one is
// 0x01234712.
const QByteArray begin_marker("\x12\x47\x23\x01", 4);
const QByteArray end_marker("\x13\x47\x23\x01", 4);
const QByteArray otp_marker("\x11\x47\x23\x01", 4);

// The code stays -1 when the generator did not end normally, so both a test for 0 and a test for a
// positive code fail on a crash or a timeout.
struct Run
{
    int code = -1;
    QByteArray err;
};

Run mkfirmware(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(QUORVEL_MKFIRMWARE), args);
    Run run;
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.code = process.exitCode();
    run.err = process.readAllStandardError();
    return run;
}

// Little-endian, built from the highest byte down: 00 00 00 08 gives 0x08000000. The cast to
// quint8 keeps bytes from 0x80 up from being sign-extended. All four bytes must exist, so the
// callers check the size of the data first.
quint32 u32(const QByteArray& data, int pos)
{
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | quint8(data.at(pos + i));
    return v;
}

quint16 u16(const QByteArray& data, int pos)
{
    return quint16(quint8(data.at(pos)) | (quint8(data.at(pos + 1)) << 8));
}

// A 32-byte text field: the text, its NUL, NUL padding. Returns the text, or a marker
// string the comparisons cannot match when the field is malformed.
QString text_field(const QByteArray& data, int pos)
{
    // mid() returns fewer bytes near the end of the data, so the length check below also catches a
    // field that is cut off.
    const QByteArray field = data.mid(pos, 32);
    const int nul = field.indexOf('\0');
    if (field.size() != 32 || nul < 0)
        return QStringLiteral("<no NUL in field>");
    // Everything from the first NUL on must be NUL: "Jade" ends at 4 and needs 28 zero bytes.
    // Leftover bytes behind the text would otherwise go unnoticed.
    if (field.mid(nul) != QByteArray(32 - nul, '\0'))
        return QStringLiteral("<padding not NUL>");
    return QString::fromUtf8(field.left(nul));
}

// Bitwise (table-free) CRC of the DFU suffix: reflected polynomial, all-ones start, no
// final inversion.
quint32 suffix_crc(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFF;
    for (const char c : data) {
        crc ^= quint8(c);
        // The mask 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the
        // polynomial is applied without a branch. A first byte of 0xFF turns the start value into
        // 0xFFFFFF00, and eight plain shifts leave 0x00FFFFFF.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

} // namespace

class tst_mkfirmware : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    // Only builds the name; nothing is created. Tests that reuse a name across rows remove the old
    // file first.
    QString path(const QString& name) const { return dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // A generator that was not built is reported here, instead of as exit code -1 in each test
        // that runs it.
        QVERIFY(QFile::exists(QStringLiteral(QUORVEL_MKFIRMWARE)));
    }

    void image_layout_data()
    {
        QTest::addColumn<QStringList>("extra_args");
        QTest::addColumn<int>("type_byte");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<int>("size");

        QTest::newRow("embedded default")
            << QStringList{"--type", "JADE", "--revision", "1.4.2", "--size", "98304"} << 0x24 << "Jade"
            << "1.4.2" << 98304;
        // Same expectation as the row above without --size, which pins the default at 98304 bytes.
        QTest::newRow("size by default") << QStringList{"--type", "JADE", "--revision", "1.4.2"} << 0x24 << "Jade"
                                         << "1.4.2" << 98304;
        QTest::newRow("GRNT") << QStringList{"--type", "GRNT", "--revision", "2.0"} << 0x2B << "Granite"
                              << "2.0" << 98304;
        QTest::newRow("K7I code name") << QStringList{"--type", "K7I", "--revision", "0.9"} << 0x0B << "K7i"
                                       << "0.9" << 98304;
        QTest::newRow("FLNT") << QStringList{"--type", "FLNT", "--revision", "3.1.4"} << 0x8C << "Flint"
                              << "3.1.4" << 98304;
        // A byte without a catalogue row is accepted and named "Unknown"; the next row shows that
        // a byte which has one gets that row's name.
        QTest::newRow("hex byte without row") << QStringList{"--type", "0x99", "--revision", "1.0"} << 0x99 << "Unknown"
                                              << "1.0" << 98304;
        QTest::newRow("hex byte of a row") << QStringList{"--type", "0x24", "--revision", "1.0"} << 0x24 << "Jade"
                                           << "1.0" << 98304;
        QTest::newRow("invalid") << QStringList{"--type", "invalid", "--revision", "1"} << 0x00 << "Invalid"
                                 << "1" << 98304;
        QTest::newRow("explicit name, small image")
            << QStringList{"--type", "OPAL", "--revision", "7", "--name", "Custom build", "--size", "65536"} << 0x1E
            << "Custom build"
            << "7" << 65536;
        // 31 bytes is the longest text that leaves room for the NUL in a 32-byte field; bad_input
        // has the 32-byte counterpart. The size checks that hexadecimal numbers are understood.
        QTest::newRow("31-byte revision, hex size")
            << QStringList{"--type", "SLTE", "--revision", QString(31, 'r'), "--size", "0x20000"} << 0x84 << "Slate"
            << QString(31, 'r') << 0x20000;
        QTest::newRow("empty revision") << QStringList{"--type", "MRBL", "--revision", ""} << 0x03 << "Marble"
                                        << "" << 98304;
    }

    void image_layout()
    {
        QFETCH(QStringList, extra_args);
        QFETCH(int, type_byte);
        QFETCH(QString, name);
        QFETCH(QString, revision);
        QFETCH(int, size);

        const QString bin = path("layout.bin");
        // All rows write the same file, so an image left by the row before could otherwise be read
        // as this one's.
        QFile::remove(bin);
        const Run run = mkfirmware(QStringList{"image", "--bin", bin} + extra_args);
        QCOMPARE(run.code, 0);
        const QByteArray data = read_file(bin);
        QCOMPARE(data.size(), size);

        // Vector table: SRAM stack pointer, then handlers inside the image in Thumb state.
        const quint32 sp = u32(data, 0);
        // The initial stack pointer must lie within the 1 MiB from 0x20000000 and be a multiple of
        // 8, the stack alignment the ARM calling convention asks for.
        QVERIFY2(sp >= 0x20000000 && sp < 0x20100000 && sp % 8 == 0, qPrintable(QString::number(sp, 16)));
        // Word 0 is the stack pointer, so handlers start at 1. With 107 words of 4 bytes the table
        // ends at 428, exactly where the information block begins.
        for (int v = 1; v < 107; ++v) {
            const quint32 vector = u32(data, 4 * v);
            const bool must_be_set =
                v <= 6 || v == 11 || v == 14 || v == 15; // reset, NMI, faults, SVC, PendSV, SysTick
            // Other interrupts may be left at zero, but one that is set has to pass the same
            // checks as the required ones.
            if (vector == 0 && !must_be_set)
                continue;
            QVERIFY2(vector & 1, qPrintable(QStringLiteral("vector %1 lacks the Thumb bit").arg(v)));
            // Subtracting 1 takes off the Thumb bit to get the real address: 0x080002B9 stands for
            // code at 0x080002B8, offset 696.
            QVERIFY2(vector - 1 >= flash_base + 428 && vector - 1 < flash_base + quint32(size),
                     qPrintable(QStringLiteral("vector %1 = %2 points outside the image").arg(v).arg(vector, 0, 16)));
        }
        // The end marker occupies 692 to 695, so 696 is the first offset free for code.
        const quint32 reset = u32(data, 4) - 1 - flash_base;
        QVERIFY2(reset >= 696, "reset handler overlaps the vector table or the information block");

        // Information block.
        QCOMPARE(data.indexOf(begin_marker), 428);
        // The offset follows from the fields: marker at 428, type byte and three 0xFF bytes from
        // 432, name at 436, revision at 468, then three key and value pairs of 64 bytes from 500,
        // and 500 + 192 = 692.
        QCOMPARE(data.indexOf(end_marker), 692);
        QCOMPARE(quint8(data.at(432)), quint8(type_byte));
        QCOMPARE(data.mid(433, 3), QByteArray(3, '\xFF'));
        QCOMPARE(text_field(data, 436), name);
        QCOMPARE(text_field(data, 468), revision);
        QStringList keys;
        for (int k = 0; k < 3; ++k) {
            const QString key = text_field(data, 500 + 64 * k);
            const QString value = text_field(data, 532 + 64 * k);
            // text_field() reports a malformed field with a string that begins with '<', so this
            // refuses those as well as empty fields. For k = 1 the key is at 564 and its value at
            // 596.
            QVERIFY2(!key.isEmpty() && !key.startsWith('<'), qPrintable(key));
            QVERIFY2(!value.isEmpty() && !value.startsWith('<'), qPrintable(value));
            keys << key;
        }
        // removeDuplicates() returns how many entries it dropped, so 0 means that the three keys
        // differ.
        QCOMPARE(keys.removeDuplicates(), 0);
        // The first pair's value must have the form of a date and time; the digits themselves are
        // not checked for being a real date.
        QVERIFY(
            QRegularExpression("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$").match(text_field(data, 532)).hasMatch());
        // No second block further on that a decoder could pick up instead.
        QCOMPARE(data.indexOf(begin_marker, 429), -1);
    }

    void image_is_deterministic()
    {
        const QStringList args{"--type", "JADE", "--revision", "1.4.2", "--size", "98304"};
        QCOMPARE(mkfirmware(QStringList{"image", "--bin", path("a.bin"), "--dfu", path("a.dfu")} + args).code, 0);
        QCOMPARE(mkfirmware(QStringList{"image", "--bin", path("b.bin"), "--dfu", path("b.dfu")} + args).code, 0);
        const QByteArray a = read_file(path("a.bin"));
        QCOMPARE(a.size(), 98304);
        QVERIFY(a == read_file(path("b.bin")));
        QVERIFY(read_file(path("a.dfu")) == read_file(path("b.dfu")));

        // The payload is not filler: it looks random and follows the seed.
        const QByteArray tail = a.mid(4096);
        // The tail is 94208 bytes, so its first byte may occur fewer than 1472 times. Evenly
        // spread values would give about 368, which leaves room for chance while constant filler
        // fails.
        QVERIFY(tail.count(tail.at(0)) < tail.size() / 64);
        QCOMPARE(mkfirmware(QStringList{"image", "--bin", path("s.bin"), "--seed", "2"} + args).code, 0);
        const QByteArray s = read_file(path("s.bin"));
        // The first 700 bytes cover the vector table and the information block, which ends at 696;
        // another seed must leave them alone and change something after them.
        QVERIFY(s.left(700) == a.left(700));
        QVERIFY(s.mid(700) != a.mid(700));

        // Another revision changes the block, not the vector table.
        QCOMPARE(mkfirmware({"image", "--bin", path("r.bin"), "--type", "JADE", "--revision", "1.4.3"}).code, 0);
        const QByteArray r = read_file(path("r.bin"));
        QVERIFY(r.left(428) == a.left(428));
        QCOMPARE(text_field(r, 468), QStringLiteral("1.4.3"));
    }

    void dfuse_file_data()
    {
        QTest::addColumn<QStringList>("image_args");
        QTest::addColumn<bool>("wrap_separately");
        QTest::newRow("image --dfu") << QStringList{"--type", "JADE", "--revision", "1.4.2"} << false;
        QTest::newRow("dfu subcommand") << QStringList{"--type", "JADE", "--revision", "1.4.2"} << true;
        // A size that is no multiple of 2 or 4 shows that nothing is padded: the file must be
        // 70001 + 309 = 70310 bytes long.
        QTest::newRow("odd size") << QStringList{"--type", "QRTZ", "--revision", "5", "--size", "70001"} << true;
    }

    void dfuse_file()
    {
        QFETCH(QStringList, image_args);
        QFETCH(bool, wrap_separately);
        const QString bin = path("w.bin");
        const QString dfu = path("w.dfu");
        QFile::remove(bin);
        QFile::remove(dfu);
        if (wrap_separately) {
            // Both ways have to give the same file layout, so the checks below do not depend on
            // which one was taken.
            QCOMPARE(mkfirmware(QStringList{"image", "--bin", bin} + image_args).code, 0);
            QCOMPARE(mkfirmware({"dfu", "--bin", bin, "--dfu", dfu}).code, 0);
        } else {
            QCOMPARE(mkfirmware(QStringList{"image", "--bin", bin, "--dfu", dfu} + image_args).code, 0);
        }
        const QByteArray image = read_file(bin);
        const QByteArray file = read_file(dfu);
        QVERIFY(!image.isEmpty());
        const int n = image.size();
        // File prefix, target prefix, element header, image and suffix. For the default image that
        // is 98304 + 309 = 98613 bytes.
        QCOMPARE(file.size(), 11 + 274 + 8 + n + 16);

        // File prefix.
        QCOMPARE(file.left(5), QByteArray("DfuSe"));
        QCOMPARE(quint8(file.at(5)), quint8(1));
        // The length in the prefix leaves out the 16-byte suffix: 98597 for a file of 98613 bytes.
        QCOMPARE(u32(file, 6), quint32(file.size() - 16));
        QCOMPARE(quint8(file.at(10)), quint8(1));
        // Target prefix.
        const int t = 11;
        QCOMPARE(file.mid(t, 6), QByteArray("Target"));
        QCOMPARE(quint8(file.at(t + 6)), quint8(0));
        QVERIFY(u32(file, t + 7) != 0); // named
        // The name field runs for 255 bytes up to t + 266; text_field() looks at its first 32.
        QCOMPARE(text_field(file, t + 11), QStringLiteral("Internal Flash"));
        // The target's length counts the 8-byte element header, whereas the element's own length
        // below is the image alone.
        QCOMPARE(u32(file, t + 266), quint32(8 + n));
        QCOMPARE(u32(file, t + 270), quint32(1));
        // The one element is the raw image.
        const int e = t + 274;
        QCOMPARE(u32(file, e), flash_base);
        QCOMPARE(u32(file, e + 4), quint32(n));
        QVERIFY(file.mid(e + 8, n) == image);
        // Suffix.
        const int s = file.size() - 16;
        // The suffix holds its numbers little-endian, in the order device version, product,
        // vendor, DFU version. 0xFFFF matches any device version, and 0x011A marks the DfuSe
        // format.
        QCOMPARE(u16(file, s), quint16(0xFFFF));
        QCOMPARE(u16(file, s + 2), quint16(0xDF11));
        QCOMPARE(u16(file, s + 4), quint16(0x0483));
        QCOMPARE(u16(file, s + 6), quint16(0x011A));
        QCOMPARE(file.mid(s + 8, 3), QByteArray("UFD"));
        QCOMPARE(quint8(file.at(s + 11)), quint8(16));
        // The checksum covers the whole file except its own last four bytes, including the suffix
        // fields before it.
        QCOMPARE(u32(file, s + 12), suffix_crc(file.left(s + 12)));
    }

    // dfu-util's own suffix tool must accept the file, and reject it once a byte changes.
    void dfuse_file_passes_dfu_suffix()
    {
        const QString tool = QStandardPaths::findExecutable(QStringLiteral("dfu-suffix"));
        if (tool.isEmpty())
            QSKIP("dfu-suffix (Debian package dfu-util) is not installed");
        const QString dfu = path("check.dfu");
        QCOMPARE(
            mkfirmware({"image", "--type", "JADE", "--revision", "1.4.2", "--bin", path("check.bin"), "--dfu", dfu})
                .code,
            0);

        // Joins both output channels and leaves the exit code aside: the verdict is read from the
        // text. A tool that fails to start yields an empty string, which satisfies neither check
        // below.
        const auto check = [&](const QString& file) {
            QProcess p;
            p.start(tool, {"-c", file});
            p.waitForFinished(30000);
            return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
        };
        const QString good = check(dfu);
        QVERIFY2(good.contains("Vendor ID:\t0x0483") && good.contains("Product ID:\t0xDF11") &&
                     !good.contains("does not match"),
                 qPrintable(good));

        QByteArray bytes = read_file(dfu);
        // The image starts at 11 + 274 + 8 = 293, so this flips one bit of payload, at image
        // offset 4707. Lengths and suffix fields stay valid, and the checksum is what must give it
        // away.
        bytes[5000] = char(bytes[5000] ^ 0x01);
        QFile bad(path("bad.dfu"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write(bytes);
        // Closing writes out the buffered bytes before the tool opens the file.
        bad.close();
        QVERIFY(check(bad.fileName()).contains("CRC does not match"));
    }

    void otp_area_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("size");
        // A record takes 16 bytes, so its offset is the slot times 16: slot 31 starts at 496 and
        // ends with the 512-byte area.
        QTest::addColumn<int>("record_at"); // -1: no record
        QTest::addColumn<int>("type_byte");
        QTest::addColumn<QList<int>>("bare_markers");

        QTest::newRow("JADE at slot 0") << QStringList{"--type", "JADE"} << 512 << 0 << 0x24 << QList<int>{};
        QTest::newRow("slot 1") << QStringList{"--type", "MRBL", "--slot", "1"} << 512 << 16 << 0x03 << QList<int>{};
        QTest::newRow("last slot") << QStringList{"--type", "JADE", "--slot", "31"} << 512 << 496 << 0x24
                                   << QList<int>{};
        QTest::newRow("with lock bytes") << QStringList{"--type", "GRNT", "--size", "528"} << 528 << 0 << 0x2B
                                         << QList<int>{};
        QTest::newRow("hex byte 0x23") << QStringList{"--type", "0x23"} << 512 << 0 << 0x23 << QList<int>{};
        QTest::newRow("byte without row")
            << QStringList{"--type", "0x99", "--slot", "3"} << 512 << 48 << 0x99 << QList<int>{};
        QTest::newRow("invalid type") << QStringList{"--type", "invalid"} << 512 << 0 << 0x00 << QList<int>{};
        QTest::newRow("blank") << QStringList{"--blank"} << 512 << -1 << 0 << QList<int>{};
        QTest::newRow("blank with locks") << QStringList{"--blank", "--size", "528"} << 528 << -1 << 0 << QList<int>{};
        QTest::newRow("bare marker at 8") << QStringList{"--blank", "--raw-at", "8"} << 512 << -1 << 0 << QList<int>{8};
        // 0x18 is 24, the first data byte of the record at 16, so the marker lands inside a valid
        // record.
        QTest::newRow("marker inside record data")
            << QStringList{"--type", "JADE", "--slot", "1", "--raw-at", "0x18"} << 512 << 16 << 0x24 << QList<int>{24};
        // 508 is the last offset where four marker bytes fit into 512; bad_input tries 509. The
        // option may be given more than once.
        QTest::newRow("two bare markers, last byte")
            << QStringList{"--blank", "--raw-at", "3", "--raw-at", "508"} << 512 << -1 << 0 << QList<int>{3, 508};
    }

    void otp_area()
    {
        QFETCH(QStringList, args);
        QFETCH(int, size);
        QFETCH(int, record_at);
        QFETCH(int, type_byte);
        QFETCH(QList<int>, bare_markers);

        const QString out = path("otp.bin");
        QFile::remove(out);
        QCOMPARE(mkfirmware(QStringList{"otp", "--out", out} + args).code, 0);
        const QByteArray data = read_file(out);
        QCOMPARE(data.size(), size);

        QByteArray expected(size, '\xFF');
        if (record_at >= 0) {
            // The eight data bytes are not known in advance, so the record is taken from the
            // output, its first half is checked, and the whole is copied into the expected area.
            // The comparison at the end then tests the bytes around it.
            const QByteArray record = data.mid(record_at, 16);
            QCOMPARE(record.left(4), otp_marker);
            QCOMPARE(quint8(record.at(4)), quint8(type_byte));
            QCOMPARE(record.mid(5, 3), QByteArray(3, '\xFF'));
            // A stray 0x11 in the data could start a false marker. The exception is the row that
            // puts a marker at record_at + 8 on purpose.
            QVERIFY2(!record.mid(8).contains(otp_marker.left(1)) || bare_markers.contains(record_at + 8),
                     "data bytes must not hold marker bytes of their own");
            expected.replace(record_at, 16, record);
        }
        // Has to follow the record, because a bare marker may overwrite part of it.
        for (const int at : bare_markers)
            expected.replace(at, 4, otp_marker);
        // Everything not written on purpose stays erased.
        QVERIFY(data == expected);
        // A blank area without markers gives -1 on both sides. Otherwise last() is the highest
        // offset, as the rows list bare markers in rising order and behind any record.
        QCOMPARE(data.lastIndexOf(otp_marker), bare_markers.isEmpty() ? record_at : bare_markers.last());
    }

    void otp_serial_is_deterministic()
    {
        QCOMPARE(mkfirmware({"otp", "--type", "JADE", "--out", path("o1.bin")}).code, 0);
        QCOMPARE(mkfirmware({"otp", "--type", "JADE", "--out", path("o2.bin")}).code, 0);
        QCOMPARE(mkfirmware({"otp", "--type", "JADE", "--serial", "42", "--out", path("o3.bin")}).code, 0);
        const QByteArray a = read_file(path("o1.bin"));
        QCOMPARE(a.size(), 512);
        QVERIFY(a == read_file(path("o2.bin")));
        const QByteArray c = read_file(path("o3.bin"));
        // The serial affects bytes 8 to 15 of the record; marker, type byte and the three 0xFF
        // bytes in front stay the same.
        QVERIFY(a.mid(8, 8) != c.mid(8, 8));
        QVERIFY(a.left(8) == c.left(8));
    }

    // Bad input is refused with a message and leaves an existing output file alone.
    void bad_input_data()
    {
        QTest::addColumn<QStringList>("args");
        const QString longtext(32, 'x');
        QTest::newRow("no subcommand") << QStringList{};
        QTest::newRow("unknown subcommand") << QStringList{"flash", "--out", "@OUT@"};
        QTest::newRow("type in small letters")
            << QStringList{"image", "--type", "jade", "--revision", "1", "--bin", "@OUT@"};
        QTest::newRow("code name as type")
            << QStringList{"image", "--type", "Jade", "--revision", "1", "--bin", "@OUT@"};
        QTest::newRow("hex over a byte") << QStringList{"image", "--type", "0x100", "--revision",
                                                        "1",     "--bin",  "@OUT@"};
        QTest::newRow("no revision") << QStringList{"image", "--type", "JADE", "--bin", "@OUT@"};
        QTest::newRow("revision of 32 bytes")
            << QStringList{"image", "--type", "JADE", "--revision", longtext, "--bin", "@OUT@"};
        QTest::newRow("name of 32 bytes")
            << QStringList{"image", "--type", "JADE", "--revision", "1", "--name", longtext, "--bin", "@OUT@"};
        // 600 bytes cannot hold the information block, which ends at 696.
        QTest::newRow("image too small") << QStringList{"image",  "--type", "JADE",  "--revision", "1",
                                                        "--size", "600",    "--bin", "@OUT@"};
        QTest::newRow("size not a number")
            << QStringList{"image", "--type", "JADE", "--revision", "1", "--size", "96k", "--bin", "@OUT@"};
        // The required options are all present and valid, so the misspelt one is the reason for
        // the refusal.
        QTest::newRow("unknown option") << QStringList{"image", "--type", "JADE",  "--revision", "1",
                                                       "--bim", "x",      "--bin", "@OUT@"};
        QTest::newRow("dfu without input") << QStringList{"dfu", "--bin", "/nonexistent/in.bin", "--dfu", "@OUT@"};
        // Slots run from 0 to 31; slot 32 would start at 512, behind the area.
        QTest::newRow("otp slot 32") << QStringList{"otp", "--type", "JADE", "--slot", "32", "--out", "@OUT@"};
        QTest::newRow("otp size 500") << QStringList{"otp", "--type", "JADE", "--size", "500", "--out", "@OUT@"};
        QTest::newRow("otp marker past the end") << QStringList{"otp", "--blank", "--raw-at", "509", "--out", "@OUT@"};
        QTest::newRow("otp blank and type") << QStringList{"otp", "--blank", "--type", "JADE", "--out", "@OUT@"};
        QTest::newRow("otp neither") << QStringList{"otp", "--out", "@OUT@"};
    }

    void bad_input()
    {
        QFETCH(QStringList, args);
        const QString out = path("keep.bin");
        const QByteArray original("previous contents");
        {
            // The inner block ends the life of the QFile, which closes it, so the contents are on
            // disk before the generator runs.
            QFile f(out);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(original);
        }
        // Puts the real path in place of the mark, since the temporary directory is not spelled
        // out in the data rows.
        args.replaceInStrings("@OUT@", out);
        const Run run = mkfirmware(args);
        // Greater than 0 and not merely unequal: a crash or a timeout leaves -1, which is no
        // orderly refusal.
        QVERIFY(run.code > 0);
        QVERIFY2(run.err.startsWith("mkfirmware: "), run.err.constData());
        QCOMPARE(read_file(out), original);
    }
};

QTEST_GUILESS_MAIN(tst_mkfirmware)
#include "tst_mkfirmware.moc"
