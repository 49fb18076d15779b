#include "device/fw_info.h"

#include "file_io.h"
#include "identity_bytes.h"
#include "log_capture.h"
#include "type_printing.h"

#include <QtTest>

using namespace identity_bytes;

namespace {

// Three pairs take 3 * 64 = 192 bytes, which puts the end marker 72 + 192 = 264 bytes after the
// begin marker. The same texts are repeated in the expected details, so change both together.
const Pairs three_pairs{{"Build date", "2024-05-17"}, {"Build time", "12:34:56"}, {"Source rev", "a1b2c3d4"}};

// One line of the details listing, padded by hand.
QString detail_line(const QString& key, const QString& value)
{
    // A 32-byte field holds at most 31 characters before its NUL, hence the width. "Build date"
    // has 10 characters and gets 21 spaces; qMax keeps the count from going negative for a longer
    // text. The spaces after the value are part of the expected text.
    return "\n    " + key + QString(qMax(0, 31 - key.size()), ' ') + ": " + value +
           QString(qMax(0, 31 - value.size()), ' ');
}

QString valid_text(const QString& type, const QString& name, const QString& revision, const QString& details = {})
{
    // Each detail line brings its own leading newline, so without pairs the text ends right after
    // "Details:".
    return "FW info:\n  Type: " + type + "\n  Name: " + name + "\n  Rev.: " + revision + "\n  Details:" + details;
}

// Also tells decode() which rows must give an invalid record, so a failing row has to use exactly
// this text.
const QString invalid_text("FW info:\n\tInvalid");

// The layout of a shipped image: vector table, then the block at 428.
QByteArray shipped_like(int size, const QByteArray& block)
{
    // The size must leave room for the whole block after byte 428, because image() cuts the result
    // to that size and would drop the end marker.
    return image(size, '\0', {{0, QByteArray(428, '\x5a')}, {428, block}});
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data is not a test
// itself but supplies the rows for the slot without the suffix, so the two must be renamed
// together.
class tst_fw_info : public QObject
{
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void generated_image();
    void from_path();
    void local_strlen_data();
    void local_strlen();
    void get_string_data();
    void get_string();
    void debug_stream();
};

void tst_fw_info::decode_data()
{
    // The values of a row are streamed in the order of these columns and must match their types.
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("messages");

    const QString three_details = detail_line("Build date", "2024-05-17") + detail_line("Build time", "12:34:56") +
                                  detail_line("Source rev", "a1b2c3d4");
    const QString jade_three = valid_text("ProductInfo: JADE (36)", "Jade", "1.4.2", three_details);
    const QByteArray jade_block = fw_block(identity(0x24), "Jade", "1.4.2", three_pairs);

    QTest::newRow("shipped layout") << shipped_like(2048, jade_block) << jade_three << QStringList();
    QTest::newRow("shipped layout, large image") << shipped_like(98304, jade_block) << jade_three << QStringList();
    // The first occurrence of each marker counts: 428 and 692 win over the second block at 1000.
    QTest::newRow("later blocks are ignored")
        << image(4096, '\0', {{428, jade_block}, {1000, fw_block(identity(0x1E), "Opal", "9.9", three_pairs)}})
        << jade_three << QStringList();
    QTest::newRow("block at the start") << jade_block << jade_three << QStringList();

    // A position of -1 stands for a marker that was not found. If either one is missing, the
    // record is invalid and both positions are logged.
    QTest::newRow("erased device") << QByteArray(2048, '\xff') << invalid_text
                                   << QStringList{"debug: index_beg =  -1 index_end =  -1"};
    QTest::newRow("empty data") << QByteArray() << invalid_text
                                << QStringList{"debug: index_beg =  -1 index_end =  -1"};
    QTest::newRow("no end marker") << image(2048, '\xff', {{100, fw_block_head(identity(0x24), "Jade", "1")}})
                                   << invalid_text << QStringList{"debug: index_beg =  100 index_end =  -1"};
    QTest::newRow("no begin marker") << image(2048, '\xff', {{700, fw_end_marker}}) << invalid_text
                                     << QStringList{"debug: index_beg =  -1 index_end =  700"};
    // Without its last byte the end marker no longer matches, although the rest of the block is
    // intact.
    QTest::newRow("marker cut by the end") << jade_block.left(jade_block.size() - 1) << invalid_text
                                           << QStringList{"debug: index_beg =  0 index_end =  -1"};

    // A pair area of 0 bytes is accepted and gives a valid record without details.
    QTest::newRow("end marker right after the header")
        << shipped_like(2048, fw_block(identity(0x24), "Jade", "1.4.2"))
        << valid_text("ProductInfo: JADE (36)", "Jade", "1.4.2") << QStringList();
    // The pair area is what lies between the 72-byte header and the end marker: 172 - 0 - 72 =
    // 100. That is no multiple of the 64 bytes of a pair, so the block is refused.
    QTest::newRow("pair area of 100 bytes")
        << image(2048, '\0', {{0, fw_block_head(identity(0x24), "Jade", "1") + QByteArray(100, 'x') + fw_end_marker}})
        << invalid_text << QStringList{"debug: index_beg =  0 index_end =  172 nr_of_pair_bytes = 100"};
    // The end marker overwrites part of the revision field, and 64 - 0 - 72 gives -8 bytes for the
    // pairs.
    QTest::newRow("end marker inside the header")
        << image(2048, '\0', {{0, fw_block_head(identity(0x24), "Jade", "1")}, {64, fw_end_marker}}) << invalid_text
        << QStringList{"debug: index_beg =  0 index_end =  64 nr_of_pair_bytes = -8"};
    // The end marker is not searched from the begin marker onwards. The one at 10 is taken
    // although a complete block follows at 428, which gives 10 - 428 - 72 = -490.
    QTest::newRow("end marker before the begin marker")
        << image(2048, '\0', {{10, fw_end_marker}, {428, jade_block}}) << invalid_text
        << QStringList{"debug: index_beg =  428 index_end =  10 nr_of_pair_bytes = -490"};

    // Position 1948 is the last one accepted for a marker. This block is otherwise complete, with
    // its end marker at 1949 + 72 = 2021, and is refused without a message.
    QTest::newRow("begin marker first at 1949")
        << image(4096, '\0', {{1949, fw_block(identity(0x24), "Jade", "1")}}) << invalid_text << QStringList();
    // The pair area would be 1877 bytes, no multiple of 64 either. The empty message list shows
    // that the position limit is applied before the size is judged.
    QTest::newRow("end marker first at 1949")
        << image(4096, '\0', {{0, fw_block_head(identity(0x24), "Jade", "1")}, {1949, fw_end_marker}}) << invalid_text
        << QStringList();
    // The begin marker at 1876 plus the 72-byte header puts the end marker exactly on the limit.
    QTest::newRow("end marker at 1948") << image(2048, '\0', {{1876, fw_block(identity(0x24), "Jade", "1")}})
                                        << valid_text("ProductInfo: JADE (36)", "Jade", "1") << QStringList();

    Pairs many;
    QString many_details;
    // From offset 0, 29 pairs are the most that fit: 72 + 29 * 64 = 1928, while a 30th would move
    // the end marker to 1992, past 1948.
    for (int k = 0; k < 29; ++k) {
        const QByteArray key = "key " + QByteArray::number(k);
        // 31 characters are the longest value that keeps its NUL, so these lines get no padding
        // after the value.
        const QByteArray value = QByteArray(31, char('a' + k % 26));
        many.append({key, value});
        many_details += detail_line(key, value);
    }
    QTest::newRow("29 pairs, end marker at 1928")
        << image(2048, '\0', {{0, fw_block(identity(0x24), "Jade", "1", many)}})
        << valid_text("ProductInfo: JADE (36)", "Jade", "1", many_details) << QStringList();

    // The details end at the first pair with an empty key or value. The complete third pair is
    // therefore dropped too, but the record stays valid.
    QTest::newRow("second value empty")
        << shipped_like(2048, fw_block(identity(0x24), "Jade", "1.4.2",
                                       {{"Build date", "2024-05-17"}, {"Build time", ""}, {"Source rev", "a1b2c3d4"}}))
        << valid_text("ProductInfo: JADE (36)", "Jade", "1.4.2", detail_line("Build date", "2024-05-17"))
        << QStringList();
    QTest::newRow("first key empty") << shipped_like(2048, fw_block(identity(0x24), "Jade", "1.4.2",
                                                                    {{"", "2024-05-17"}, {"Build time", "x"}}))
                                     << valid_text("ProductInfo: JADE (36)", "Jade", "1.4.2") << QStringList();
    // A text that fills all 32 bytes has no NUL and reads as empty, so this key ends the details
    // like an empty one.
    QTest::newRow("key without NUL") << shipped_like(2048, fw_block(identity(0x24), "Jade", "1.4.2",
                                                                    {{QByteArray(32, 'k'), "v"}}))
                                     << valid_text("ProductInfo: JADE (36)", "Jade", "1.4.2") << QStringList();
    // An unreadable name costs just the name; revision and details are still read.
    QTest::newRow("name without NUL") << shipped_like(
                                             2048, fw_block(identity(0x24), QByteArray(32, 'N'), "1.4.2", three_pairs))
                                      << valid_text("ProductInfo: JADE (36)", "", "1.4.2", three_details)
                                      << QStringList();
    QTest::newRow("empty name and revision")
        << shipped_like(2048, fw_block(identity(0x24), "", "", three_pairs))
        << valid_text("ProductInfo: JADE (36)", "", "", three_details) << QStringList();
    // The explicit length 10 keeps the NUL and the text after it, which a plain literal would
    // lose. Reading stops at the NUL.
    QTest::newRow("31-byte name, bytes after the NUL")
        << shipped_like(2048, fw_block(identity(0x24), QByteArray(31, 'n'), QByteArray("1.4.2\0junk", 10)))
        << valid_text("ProductInfo: JADE (36)", QString(31, 'n'), "1.4.2") << QStringList();
    // Padding counts characters, not bytes: the value takes 7 bytes but has 6 characters, so 25
    // spaces follow.
    QTest::newRow("UTF-8 texts") << shipped_like(2048, fw_block(identity(0x24), "Jad\xc3\xa9", "1.4.2",
                                                                {{"Ort", "Z\xc3\xbcrich"}}))
                                 << valid_text("ProductInfo: JADE (36)", QString::fromUtf8("Jad\xc3\xa9"), "1.4.2",
                                               detail_line("Ort", QString::fromUtf8("Z\xc3\xbcrich")))
                                 << QStringList();

    // An unusable product type does not make the record itself invalid.
    QTest::newRow("type byte 0x00") << shipped_like(2048, fw_block(identity(0x00), "Jade", "1.4.2"))
                                    << valid_text("ProductInfo: invalid (0)", "Jade", "1.4.2") << QStringList();
    QTest::newRow("type byte 0x99") << shipped_like(2048, fw_block(identity(0x99), "Jade", "1.4.2"))
                                    << valid_text("ProductInfo: unknown (254) [99 ff ff ff]", "Jade", "1.4.2")
                                    << QStringList();
    // The four raw bytes are printed for a known type too once one of the last three differs from
    // 0xFF.
    QTest::newRow("extra bytes kept") << shipped_like(2048, fw_block(identity(0x84, 0, 1, 2), "Slate", "2"))
                                      << valid_text("ProductInfo: SLTE (132) [84 00 01 02]", "Slate", "2")
                                      << QStringList();
}

void tst_fw_info::decode()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    QFETCH(QStringList, messages);

    LogCapture capture;
    const Device::FW_Info info = Device::make_FW_Info(data);
    // Compared before the record is converted to text, so these are the messages of the decoding
    // alone.
    QCOMPARE(capture.tagged(), messages);
    QCOMPARE(QString(info), text);
    QCOMPARE(info.valid, text != invalid_text);
    if (!info.valid) {
        // Every failure gives the default record.
        QCOMPARE(info.product.type, Device::Type::invalid);
        QCOMPARE(info.product.raw_type, 0);
        // isNull is stricter than a comparison with "", which a null QString would pass as well.
        QVERIFY(info.name.isNull() && info.revision.isNull() && info.details.isEmpty());
    }
}

void tst_fw_info::generated_image()
{
    const QString path = QStringLiteral(QUORVEL_EMBED_DIR "/firmware.bin");
    const QByteArray whole = file_io::read_file(path);
    QVERIFY2(!whole.isEmpty(), qPrintable("cannot read " + path));
    QCOMPARE(whole.indexOf(fw_begin_marker), 428);
    QCOMPARE(whole.indexOf(fw_end_marker), 692);

    LogCapture capture;
    const Device::FW_Info info = Device::make_FW_Info(path);
    const Device::FW_Info head = Device::make_FW_Info(whole.left(2048));
    QCOMPARE(capture.tagged(), QStringList());

    QVERIFY(info.valid);
    QCOMPARE(info.product.type, Device::Type::JADE);
    QCOMPARE(info.product.raw_type, 0x24);
    QCOMPARE(info.name, QString("Jade"));
    QCOMPARE(info.revision, QString("1.4.2"));
    QCOMPARE(info.details.size(), 3);
    for (const auto& pair : info.details)
        QVERIFY(!pair.first.isEmpty() && !pair.second.isEmpty());

    QCOMPARE(head.valid, info.valid);
    QCOMPARE(head.product.raw_type, info.product.raw_type);
    QCOMPARE(head.name, info.name);
    QCOMPARE(head.revision, info.revision);
    QCOMPARE(head.details, info.details);
    QCOMPARE(QString(head), QString(info));
}

void tst_fw_info::from_path()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray data = shipped_like(98304, fw_block(identity(0x8C), "Flint", "3.0.1", three_pairs));
    const QString path = dir.filePath("image.bin");
    QVERIFY(file_io::write_file(path, data));

    LogCapture capture;
    const Device::FW_Info from_file = Device::make_FW_Info(path);
    QVERIFY(from_file.valid);
    QCOMPARE(QString(from_file), QString(Device::make_FW_Info(data)));

    const Device::FW_Info missing = Device::make_FW_Info(dir.filePath("no such file.bin"));
    QVERIFY(!missing.valid);
    QCOMPARE(QString(missing), invalid_text);
    const Device::FW_Info directory = Device::make_FW_Info(dir.path());
    QVERIFY(!directory.valid);
    QCOMPARE(capture.tagged(), QStringList());
}

void tst_fw_info::local_strlen_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("length");

    QTest::newRow("first byte NUL") << text_field("") << 0;
    QTest::newRow("first byte NUL, text after") << QByteArray(1, '\0') + QByteArray(31, 'x') << 0;
    QTest::newRow("short text") << text_field("1.4.2") << 5;
    QTest::newRow("NUL at 31") << text_field(QByteArray(31, 'x')) << 31;
    // -1 tells a field without NUL apart from an empty text, whose length is 0.
    QTest::newRow("no NUL") << QByteArray(32, 'x') << -1;
    // Only the field's own 32 bytes count.
    QTest::newRow("NUL just after the field") << QByteArray(32, 'x') + QByteArray(4, '\0') << -1;
}

void tst_fw_info::local_strlen()
{
    QFETCH(QByteArray, field);
    QFETCH(int, length);
    QCOMPARE(Device::local_strlen(field.constData()), length);
}

void tst_fw_info::get_string_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("pos");
    QTest::addColumn<QString>("text");

    const QByteArray two = text_field("first") + text_field("second");
    QTest::newRow("at 0") << two << 0 << "first";
    QTest::newRow("at 32") << two << 32 << "second";
    QTest::newRow("inside a text") << two << 2 << "rst";
    QTest::newRow("no NUL in 32 bytes") << QByteArray(40, 'x') << 0 << "";
    // Fewer than 32 bytes remain, so the end of the data closes the text. With 32 bytes and no
    // NUL, as in the row above, the result is empty.
    QTest::newRow("cut short by the end") << QByteArray("abc") << 0 << "abc";
    QTest::newRow("cut short, NUL inside") << QByteArray("ab\0cd", 5) << 0 << "ab";
    QTest::newRow("last byte") << QByteArray("xyz") << 2 << "z";
    // A position equal to the size is already outside and gives an empty text, like a negative
    // one.
    QTest::newRow("at the end") << two << 64 << "";
    QTest::newRow("past the end") << two << 1000 << "";
    QTest::newRow("negative") << two << -1 << "";
    QTest::newRow("empty data") << QByteArray() << 0 << "";
}

void tst_fw_info::get_string()
{
    QFETCH(QByteArray, data);
    QFETCH(int, pos);
    QFETCH(QString, text);
    QCOMPARE(Device::get_string(data, pos), text);
}

void tst_fw_info::debug_stream()
{
    const Device::FW_Info info = Device::make_FW_Info(fw_block(identity(0x24), "Jade", "1.4.2"));
    LogCapture capture;
    // The record must print without quotes, while the string after it is still quoted: printing a
    // record may not change the stream's settings for what follows.
    qInfo() << "Desired (embedded)" << info << QString("q");
    qDebug() << Device::FW_Info();
    // The parentheses are needed because the macro would split its arguments at the comma inside
    // the braces.
    QCOMPARE(capture.tagged(), (QStringList{"info: Desired (embedded) FW info:\n  Type: ProductInfo: JADE (36)\n"
                                            "  Name: Jade\n  Rev.: 1.4.2\n  Details: \"q\"",
                                            "debug: FW info:\n\tInvalid"}));
}

// Needs no display, as it creates a QCoreApplication. The moc output has to be included below
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_fw_info)
#include "tst_fw_info.moc"
