#include "device/otp_info.h"

#include "file_io.h"
#include "identity_bytes.h"
#include "log_capture.h"
#include "type_printing.h"

#include <QtTest>

using namespace identity_bytes;
using Device::Type;

namespace {

// Eight different values, so that a shifted or reversed copy shows; they equal the default data of
// otp_record().
const QByteArray record_data = bytes({1, 2, 3, 4, 5, 6, 7, 8});
const QByteArray zero_data(8, '\0');

// Unwritten bytes stay 0xFF, as in erased memory. The default of 512 leaves out the lock bytes;
// rows that need them pass 528.
QByteArray otp(std::initializer_list<QPair<int, QByteArray>> pieces, int size = 512)
{
    return image(size, '\xff', pieces);
}

QString text_of(bool marker_valid, const QString& product)
{
    // The text ends with a newline, which debug_stream() relies on.
    return QStringLiteral("OTP info:\nMarker %1\nProduct: %2\n").arg(marker_valid ? "valid" : "invalid", product);
}

const QString not_used("info: Device not used, has invalid info in its OTP info.");

} // namespace

// decode() runs once for each row of decode_data(), which Qt Test finds by the _data suffix.
class tst_otp_info : public QObject
{
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void from_path();
    void debug_stream();
};

void tst_otp_info::decode_data()
{
    // The order and types of these columns must match the values streamed into each row; a string
    // literal is stored as a QString.
    QTest::addColumn<QByteArray>("otp");
    QTest::addColumn<Type>("type");
    QTest::addColumn<int>("raw_type");
    QTest::addColumn<bool>("marker_valid");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("product_name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("messages");

    const QString invalid_product = "ProductInfo: invalid (0)";
    const QString jade = "ProductInfo: JADE (36)";
    const QByteArray jade_record = otp_record(identity(0x24));

    // Blank means that no byte differs from 0xFF. It is a separate flag because a written unit
    // without a usable record also gives the invalid type.
    QTest::newRow("erased") << QByteArray(512, '\xff') << Type::invalid << 0 << false << true << zero_data << "N/A"
                            << text_of(false, invalid_product) << QStringList();
    QTest::newRow("erased with lock bytes") << QByteArray(528, '\xff') << Type::invalid << 0 << false << true
                                            << zero_data << "N/A" << text_of(false, invalid_product) << QStringList();
    // No bytes at all count as blank too.
    QTest::newRow("empty") << QByteArray() << Type::invalid << 0 << false << true << zero_data << "N/A"
                           << text_of(false, invalid_product) << QStringList();

    QTest::newRow("record at 0") << otp({{0, jade_record}}) << Type::JADE << 0x24 << true << false << record_data
                                 << "M4" << text_of(true, jade) << QStringList();
    // Of several records the one at the highest offset wins, so its data is expected and not the
    // zeros of the first.
    QTest::newRow("record at 16 over one at 0")
        << otp({{0, otp_record(identity(0x03), zero_data)}, {16, jade_record}}) << Type::JADE << 0x24 << true << false
        << record_data << "M4" << text_of(true, jade) << QStringList();
    // The reverse order of types shows that the position decides, not the product.
    QTest::newRow("record at 32 over a JADE one")
        << otp({{0, jade_record}, {32, otp_record(identity(0x03), bytes({9, 9, 9, 9, 0, 0, 0, 0}))}}) << Type::MRBL
        << 0x03 << true << false << bytes({9, 9, 9, 9, 0, 0, 0, 0}) << "Stu-40"
        << text_of(true, "ProductInfo: MRBL (3)") << QStringList();
    // The last slot of the 512 bytes: 496 + 16 = 512.
    QTest::newRow("record at 496") << otp({{496, jade_record}}) << Type::JADE << 0x24 << true << false << record_data
                                   << "M4" << text_of(true, jade) << QStringList();
    QTest::newRow("record at 496 of 528") << otp({{496, jade_record}}, 528) << Type::JADE << 0x24 << true << false
                                          << record_data << "M4" << text_of(true, jade) << QStringList();
    // The marker at 512 is the last one but lies beyond the record area. There is no return to the
    // good record at 0, so the whole OTP is invalid.
    QTest::newRow("record in the lock bytes")
        << otp({{0, jade_record}, {512, jade_record}}, 528) << Type::invalid << 0 << false << false << zero_data
        << "N/A" << text_of(false, invalid_product) << QStringList();
    QTest::newRow("zero bytes around the record")
        << image(512, '\0', {{0, jade_record}}) << Type::JADE << 0x24 << true << false << record_data << "M4"
        << text_of(true, jade) << QStringList();

    // Records start at multiples of 16, so a marker at 8 is not accepted.
    QTest::newRow("marker only at 8") << otp({{8, otp_marker}}) << Type::invalid << 0 << false << false << zero_data
                                      << "N/A" << text_of(false, invalid_product) << QStringList();
    // The data of the second record begins with the marker bytes, at 16 + 8 = 24. This last match
    // is not aligned, and neither aligned record is used instead.
    QTest::newRow("unaligned marker after aligned records")
        << otp({{0, jade_record}, {16, otp_record(identity(0x24), otp_marker + bytes({0, 0, 0, 0}))}}) << Type::invalid
        << 0 << false << false << zero_data << "N/A" << text_of(false, invalid_product) << QStringList();
    QTest::newRow("no marker, not erased") << QByteArray(512, '\0') << Type::invalid << 0 << false << false << zero_data
                                           << "N/A" << text_of(false, invalid_product) << QStringList();
    // Just three marker bytes are present and byte 511 stays 0xFF, so nothing matches; those three
    // bytes still make the unit not blank.
    QTest::newRow("marker cut by the end") << otp({{508, otp_marker.left(3)}}) << Type::invalid << 0 << false << false
                                           << zero_data << "N/A" << text_of(false, invalid_product) << QStringList();

    // Shorter data than a device delivers: a record that does not fit is not read.
    QTest::newRow("short: record fits exactly") << jade_record << Type::JADE << 0x24 << true << false << record_data
                                                << "M4" << text_of(true, jade) << QStringList();
    // The record ends exactly at the end of the data, 16 + 16 = 32, and is still read.
    QTest::newRow("short: record at 16 of 32") << otp({{16, jade_record}}, 32) << Type::JADE << 0x24 << true << false
                                               << record_data << "M4" << text_of(true, jade) << QStringList();
    // One byte short of a record: the marker is found, but nothing of the record is taken over.
    QTest::newRow("short: record cut to 15 bytes")
        << jade_record.left(15) << Type::invalid << 0 << false << false << zero_data << "N/A"
        << text_of(false, invalid_product) << QStringList();
    QTest::newRow("short: marker only") << otp({{16, otp_marker}}, 20) << Type::invalid << 0 << false << false
                                        << zero_data << "N/A" << text_of(false, invalid_product) << QStringList();

    // 0x23 is turned into 0x2B in the raw type as well, so the result equals that of the next row.
    QTest::newRow("type 0x23 reads as GRNT")
        << otp({{0, otp_record(identity(0x23))}}) << Type::GRNT << 0x2B << true << false << record_data << "K7"
        << text_of(true, "ProductInfo: GRNT (43)") << QStringList();
    QTest::newRow("type 0x2B") << otp({{0, otp_record(identity(0x2B))}}) << Type::GRNT << 0x2B << true << false
                               << record_data << "K7" << text_of(true, "ProductInfo: GRNT (43)") << QStringList();
    QTest::newRow("extra bytes shown") << otp({{0, otp_record(identity(0x24, 0x01))}}) << Type::JADE << 0x24 << true
                                       << false << record_data << "M4"
                                       << text_of(true, "ProductInfo: JADE (36) [24 01 ff ff]") << QStringList();

    // A marker that is present and aligned is still reported as invalid if the type is unusable.
    // The data bytes are kept all the same, and the message tells this case from a missing marker.
    QTest::newRow("type 0x00") << otp({{0, otp_record(identity(0x00))}}) << Type::invalid << 0 << false << false
                               << record_data << "N/A" << text_of(false, invalid_product) << QStringList{not_used};
    QTest::newRow("type 0xFF") << otp({{0, otp_record(identity(0xFF))}}) << Type::undefined << 0xFF << false << false
                               << record_data << "?" << text_of(false, "ProductInfo: undefined (255)")
                               << QStringList{not_used};
    // The identity and data bytes after the marker are read as 0xFF, which gives the undefined
    // type. The marker itself keeps the unit from being blank.
    QTest::newRow("marker, rest erased") << otp({{32, otp_marker}}) << Type::undefined << 0xFF << false << false
                                         << QByteArray(8, '\xff') << "?"
                                         << text_of(false, "ProductInfo: undefined (255)") << QStringList{not_used};
    // The message names the type as unknown (254), while the returned record has the invalid type;
    // the raw byte 0x99 is kept.
    QTest::newRow("type 0x99") << otp({{0, otp_record(identity(0x99))}}) << Type::invalid << 0x99 << false << false
                               << record_data << "N/A" << text_of(false, invalid_product)
                               << QStringList{"info: Unknown device type according to OTP info,  "
                                              "\"ProductInfo: unknown (254) [99 ff ff ff]\""};
    // 0xFE is 254, the number of the unknown type itself, and is refused like any other unknown
    // byte. The extra bytes appear in the text because they are not all 0xFF.
    QTest::newRow("type 0xFE") << otp({{0, otp_record(identity(0xFE, 1, 2, 3))}}) << Type::invalid << 0xFE << false
                               << false << record_data << "N/A"
                               << text_of(false, "ProductInfo: invalid (0) [fe 01 02 03]")
                               << QStringList{"info: Unknown device type according to OTP info,  "
                                              "\"ProductInfo: unknown (254) [fe 01 02 03]\""};
}

void tst_otp_info::decode()
{
    // From here on the name means the fetched bytes and hides the otp() helper.
    QFETCH(QByteArray, otp);
    QFETCH(Type, type);
    QFETCH(int, raw_type);
    QFETCH(bool, marker_valid);
    QFETCH(bool, blank);
    QFETCH(QByteArray, data);
    QFETCH(QString, product_name);
    QFETCH(QString, text);
    QFETCH(QStringList, messages);

    LogCapture capture;
    const Device::OTP_Info info = Device::make_OTP_Info(otp);
    QCOMPARE(capture.tagged(), messages);
    QCOMPARE(info.product.type, type);
    QCOMPARE(info.product.raw_type, raw_type);
    QCOMPARE(info.marker_valid, marker_valid);
    QCOMPARE(info.blank, blank);
    // For a blank unit the data bytes are left unchecked, so the zeros in those rows are
    // placeholders.
    if (!blank)
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(info.data.data()), 8), data);
    QCOMPARE(info.product_name(), product_name);
    QCOMPARE(QString(info), text);
}

void tst_otp_info::from_path()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray data = otp({{16, otp_record(identity(0x1E))}});
    const QString path = dir.filePath("uploaded_OTP.bin");
    QVERIFY(file_io::write_file(path, data));

    LogCapture capture;
    const Device::OTP_Info from_file = Device::make_OTP_Info(path);
    QCOMPARE(from_file.product.type, Type::OPAL);
    QVERIFY(from_file.marker_valid);
    QCOMPARE(QString(from_file), QString(Device::make_OTP_Info(data)));

    const QString empty_path = dir.filePath("empty.bin");
    QFile empty(empty_path);
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    const Device::OTP_Info from_empty = Device::make_OTP_Info(empty_path);
    QVERIFY(from_empty.blank);
    QVERIFY(!from_empty.marker_valid);

    // An unreadable file is neither a product nor a blank unit.
    const Device::OTP_Info missing = Device::make_OTP_Info(dir.filePath("missing.bin"));
    QCOMPARE(missing.product.type, Type::invalid);
    QVERIFY(!missing.marker_valid);
    QVERIFY(!missing.blank);
    QCOMPARE(capture.tagged(), QStringList());
}

void tst_otp_info::debug_stream()
{
    const Device::OTP_Info info = Device::make_OTP_Info(otp_record(identity(0x24)));
    LogCapture capture;
    qInfo() << info << QString("q");
    // The space before the quoted string is the separator of the stream, placed after the final
    // newline of the record's text. The quotes show that the string settings of the stream are
    // unchanged.
    QCOMPARE(capture.tagged(), QStringList{"info: OTP info:\nMarker valid\nProduct: ProductInfo: JADE (36)\n \"q\""});
}

// The class is declared in this source file, so its moc output has to be included below.
QTEST_GUILESS_MAIN(tst_otp_info)
#include "tst_otp_info.moc"
