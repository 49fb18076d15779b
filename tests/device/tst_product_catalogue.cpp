/*
 * Pins down the product table and the functions around it, so that a change to a row, code or name
 * shows up as a failing test. Data slots hold the expected values as literals; the matching test
 * slots compare them with the table itself, its lookups and the conversions to and from text. A
 * failed lookup gives end(), whereas to_Type turns a miss into Type::unknown. Printed output is
 * read back through a LogCapture.
 */
#include "device/product_catalogue.h"

#include "log_capture.h"
#include "type_printing.h"

#include <QtTest>

#include <sstream>

using Device::Type;

// Qt Test runs X_data first and then X once for each row added. QFETCH needs the column's exact
// name and type, so a renamed or retyped column has to change in both slots.
class tst_product_catalogue : public QObject
{
    Q_OBJECT

private slots:
    void rows_data();
    void rows();
    void find_by_type_byte_and_code_data();
    void find_by_type_byte_and_code();
    void to_Type_of_every_byte();
    void to_Type_from_text_data();
    void to_Type_from_text();
    void validity_data();
    void validity();
    void text_conversions_data();
    void text_conversions();
    void debug_stream_restores_quoting();
};

void tst_product_catalogue::rows_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("type_byte");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("code_name");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("name_full");

    int row = 0;
    // row is captured by reference and goes up after each add, so the order of the calls is the
    // expected order of the table: GRNT, the fifth call, must sit at index 4. Inserting a product
    // in the middle also shifts the row numbers in find_by_type_byte_and_code_data.
    auto add = [&row](int byte, const char* code, const char* code_name, const char* name, const char* full) {
        QTest::addRow("%d %s", row, code) << row << byte << code << code_name << name << full;
        ++row;
    };
    add(0x00, "invalid", "Invalid", "N/A", "N/A");
    add(0xFF, "undefined", "Undefined", "?", "?");
    add(0x03, "MRBL", "Marble", "Stu-40", "Stu-40 Linkra");
    add(0x04, "QRTZ", "Quartz", "Stu-41", "Quorvel Stu-41");
    add(0x2B, "GRNT", "Granite", "K7", "K7 Linkra");
    add(0x0B, "K7I", "K7i", "K7 Industrial", "K7 Industrial");
    add(0x84, "SLTE", "Slate", "M3X", "Quorvel M3 & M3X");
    add(0x1E, "OPAL", "Opal", "M30", "Quorvel M30");
    add(0x24, "JADE", "Jade", "M4", "Quorvel M4");
    add(0x8C, "FLNT", "Flint", "T20 or T20X", "Quorvel T20X & T20 series");
    add(0xFE, "unknown", "Unknown", "unknown", "unknown");
}

void tst_product_catalogue::rows()
{
    QFETCH(int, row);
    QFETCH(int, type_byte);
    QFETCH(QString, code);
    QFETCH(QString, code_name);
    QFETCH(QString, name);
    QFETCH(QString, name_full);

    // A failed QCOMPARE leaves the function, so at() is not reached with a table of another size.
    // This also catches an entry added to the table but not to rows_data.
    QCOMPARE(Device::products.size(), size_t(11));
    const Device::ProductEntry& entry = Device::products.at(size_t(row));
    QCOMPARE(int(entry.type), type_byte);
    QCOMPARE(entry.code, code);
    QCOMPARE(entry.code_name, code_name);
    QCOMPARE(entry.name, name);
    QCOMPARE(entry.name_full, name_full);
}

void tst_product_catalogue::find_by_type_byte_and_code_data()
{
    QTest::addColumn<int>("type_byte");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("row"); // -1: not in the table

    QTest::newRow("invalid") << 0x00 << "invalid" << 0;
    QTest::newRow("undefined") << 0xFF << "undefined" << 1;
    QTest::newRow("GRNT") << 0x2B << "GRNT" << 4;
    QTest::newRow("K7I") << 0x0B << "K7I" << 5;
    QTest::newRow("JADE") << 0x24 << "JADE" << 8;
    QTest::newRow("unknown is a row") << 0xFE << "unknown" << 10;
    // The texts are near misses that find must reject: jade is JADE in small letters, and K7i is
    // the code name of the row whose code is K7I. The bytes have no row either, so all three
    // lookups must return end().
    QTest::newRow("0x23 has no row") << 0x23 << "jade" << -1;
    QTest::newRow("0x05 has no row") << 0x05 << "Jade" << -1;
    QTest::newRow("0x99 has no row") << 0x99 << "K7i" << -1;
}

void tst_product_catalogue::find_by_type_byte_and_code()
{
    QFETCH(int, type_byte);
    QFETCH(QString, code);
    QFETCH(int, row);

    // A row of -1 stands for a failed lookup and becomes end(); JADE, for example, is expected at
    // begin() + 8.
    const auto expected = row < 0 ? Device::products.end() : Device::products.begin() + row;
    const auto byte = static_cast<unsigned char>(type_byte);
    QVERIFY(Device::products.find(byte) == expected);
    QVERIFY(Device::products.find(static_cast<Type>(byte)) == expected);
    QVERIFY(Device::products.find(code) == expected);
}

void tst_product_catalogue::to_Type_of_every_byte()
{
    // These eleven bytes must come back as themselves. The other 245 must become Type::unknown, so
    // to_Type gives no value without a row: 0x05 yields unknown, not a Type of 5.
    const QVector<int> rows{0x00, 0xFF, 0x03, 0x04, 0x2B, 0x0B, 0x84, 0x1E, 0x24, 0x8C, 0xFE};
    for (int b = 0; b < 256; ++b) {
        const Type expected = rows.contains(b) ? static_cast<Type>(b) : Type::unknown;
        QCOMPARE(Device::to_Type(static_cast<unsigned char>(b)), expected);
    }
}

void tst_product_catalogue::to_Type_from_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Type>("type");

    // Null and empty text give invalid, while text that matches no code gives unknown.
    QTest::newRow("null") << QString() << Type::invalid;
    QTest::newRow("empty") << QString("") << Type::invalid;
    QTest::newRow("JADE") << "JADE" << Type::JADE;
    QTest::newRow("small letters") << "jade" << Type::unknown;
    QTest::newRow("code name is not searched") << "Jade" << Type::unknown;
    QTest::newRow("model name is not searched") << "M4" << Type::unknown;
    QTest::newRow("K7I") << "K7I" << Type::K7I;
    QTest::newRow("K7i is the code name") << "K7i" << Type::unknown;
    QTest::newRow("leading blank") << " JADE" << Type::unknown;
    QTest::newRow("invalid") << "invalid" << Type::invalid;
    QTest::newRow("undefined") << "undefined" << Type::undefined;
    QTest::newRow("unknown") << "unknown" << Type::unknown;
    QTest::newRow("FLNT") << "FLNT" << Type::FLNT;
}

void tst_product_catalogue::to_Type_from_text()
{
    QFETCH(QString, text);
    QFETCH(Type, type);
    QCOMPARE(Device::to_Type(text), type);
}

void tst_product_catalogue::validity_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("known");

    // is_valid rules out invalid and undefined; is_known rules out unknown as well, so
    // Type::unknown is valid without being known.
    QTest::newRow("invalid") << Type::invalid << false << false;
    QTest::newRow("undefined") << Type::undefined << false << false;
    QTest::newRow("unknown") << Type::unknown << true << false;
    QTest::newRow("MRBL") << Type::MRBL << true << true;
    QTest::newRow("JADE") << Type::JADE << true << true;
    QTest::newRow("FLNT") << Type::FLNT << true << true;
    // The tests look at the value, not at the table.
    QTest::newRow("0x05 cast") << static_cast<Type>(0x05) << true << true;
}

void tst_product_catalogue::validity()
{
    QFETCH(Type, type);
    QFETCH(bool, valid);
    QFETCH(bool, known);
    QCOMPARE(Device::is_valid(type), valid);
    QCOMPARE(Device::is_known(type), known);
}

void tst_product_catalogue::text_conversions_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("text");

    QTest::newRow("JADE") << Type::JADE << "JADE";
    QTest::newRow("K7I") << Type::K7I << "K7I";
    QTest::newRow("invalid") << Type::invalid << "invalid";
    QTest::newRow("undefined") << Type::undefined << "undefined";
    QTest::newRow("unknown") << Type::unknown << "unknown";
    // A cast skips the mapping done by to_Type, so the value stays 0x05 and has no code to print.
    // Each conversion must then give this fixed text.
    QTest::newRow("0x05 cast") << static_cast<Type>(0x05) << "impossible type";
    QTest::newRow("0x23 cast") << static_cast<Type>(0x23) << "impossible type";
}

void tst_product_catalogue::text_conversions()
{
    QFETCH(Type, type);
    QFETCH(QString, text);

    QCOMPARE(Device::to_QString(type), text);
    QCOMPARE(QString::fromStdString(Device::to_string(type)), text);

    std::ostringstream os;
    os << type << '|';
    QCOMPARE(QString::fromStdString(os.str()), text + '|');

    LogCapture capture;
    // QDebug puts the blank before the bar. It sends the message when the temporary dies at the
    // end of the statement, so the capture can be read right after.
    qDebug() << type << "|";
    QCOMPARE(capture.tagged(), QStringList{"debug: " + text + " |"});
}

void tst_product_catalogue::debug_stream_restores_quoting()
{
    LogCapture capture;
    // QDebug quotes a QString by default, but the type must come out bare. If its operator left
    // quoting off, the last string would lose its quotes; the nospace line checks that no blank is
    // forced in after the type.
    qDebug() << QString("before") << Type::GRNT << QString("after");
    qDebug().nospace() << Type::MRBL << QString("x");
    QCOMPARE(capture.tagged(), (QStringList{"debug: \"before\" GRNT \"after\"", "debug: MRBL\"x\""}));
}

QTEST_GUILESS_MAIN(tst_product_catalogue)
#include "tst_product_catalogue.moc"
