/*
 * Checks how four stored identity bytes become a ProductInfo and how that object compares, names
 * itself and prints. raw_of packs test bytes into the raw struct, make_ProductInfo maps them, and
 * extra_of reads the three extra bytes back for comparison. The type may be mapped to unknown
 * while raw_type keeps the stored byte, and equality looks at the mapped type alone.
 */
#include "device/product_info.h"

#include "identity_bytes.h"
#include "log_capture.h"
#include "type_printing.h"

#include <QtTest>

using Device::ProductInfo;
using Device::Type;

namespace {

// four must hold at least four bytes, the type byte first. Since char may be signed, the casts
// keep a byte such as 0x99 at 153 instead of a negative number.
Device::ProductInfoRaw raw_of(const QByteArray& four)
{
    Device::ProductInfoRaw raw;
    raw.type = static_cast<unsigned char>(four[0]);
    raw.extra = {{static_cast<unsigned char>(four[1]), static_cast<unsigned char>(four[2]),
                  static_cast<unsigned char>(four[3])}};
    return raw;
}

// The length is passed because an extra byte may be zero, which would end a C string early.
// QByteArray copies the bytes, so the result may outlive info.
QByteArray extra_of(const ProductInfo& info)
{
    return QByteArray(reinterpret_cast<const char*>(info.extra.data()), 3);
}

} // namespace

class tst_product_info : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void make_ProductInfo_data();
    void make_ProductInfo();
    void equality_data();
    void equality();
    void names_data();
    void names();
    void debug_stream();
};

void tst_product_info::defaults()
{
    const ProductInfo plain;
    QCOMPARE(plain.type, Type::invalid);
    QCOMPARE(extra_of(plain), QByteArray(3, '\xff'));
    QCOMPARE(plain.raw_type, 0);
    QCOMPARE(QString(plain), QString("ProductInfo: invalid (0)"));

    // An object built from a Type alone has no stored byte: raw_type stays 0 although FLNT is
    // 0x8C. The 140 in the text therefore comes from type.
    const ProductInfo typed(Type::FLNT);
    QCOMPARE(typed.type, Type::FLNT);
    QCOMPARE(extra_of(typed), QByteArray(3, '\xff'));
    QCOMPARE(typed.raw_type, 0);
    QCOMPARE(QString(typed), QString("ProductInfo: FLNT (140)"));
}

void tst_product_info::make_ProductInfo_data()
{
    using identity_bytes::identity;
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<Type>("type");
    QTest::addColumn<int>("raw_type");
    QTest::addColumn<QString>("text");

    // The number in parentheses is the mapped type in decimal, 0x24 being 36. The stored bytes
    // follow in hex when the type is unknown or an extra byte is not ff, so this row has no
    // bracket and the next one ends in [24 01 ff ff].
    QTest::newRow("JADE") << identity(0x24) << Type::JADE << 36 << "ProductInfo: JADE (36)";
    QTest::newRow("JADE, other extra") << identity(0x24, 0x01) << Type::JADE << 36
                                       << "ProductInfo: JADE (36) [24 01 ff ff]";
    QTest::newRow("last extra byte") << identity(0x84, 0xFF, 0xFF, 0xAB) << Type::SLTE << 0x84
                                     << "ProductInfo: SLTE (132) [84 ff ff ab]";
    QTest::newRow("zero extra") << identity(0x0B, 0, 0, 0) << Type::K7I << 11 << "ProductInfo: K7I (11) [0b 00 00 00]";
    // 254 is the value of Type::unknown; that the stored byte was 0x99 can be seen only from
    // raw_type and the bracket.
    QTest::newRow("0x99 has no row") << identity(0x99) << Type::unknown << 0x99
                                     << "ProductInfo: unknown (254) [99 ff ff ff]";
    QTest::newRow("0x23 has no row") << identity(0x23) << Type::unknown << 0x23
                                     << "ProductInfo: unknown (254) [23 ff ff ff]";
    QTest::newRow("0xFE itself") << identity(0xFE) << Type::unknown << 0xFE
                                 << "ProductInfo: unknown (254) [fe ff ff ff]";
    QTest::newRow("invalid") << identity(0x00) << Type::invalid << 0 << "ProductInfo: invalid (0)";
    QTest::newRow("undefined") << identity(0xFF) << Type::undefined << 255 << "ProductInfo: undefined (255)";
    QTest::newRow("erased but for the type")
        << identity(0x2B, 0x00, 0xFF, 0xFF) << Type::GRNT << 43 << "ProductInfo: GRNT (43) [2b 00 ff ff]";
}

void tst_product_info::make_ProductInfo()
{
    QFETCH(QByteArray, stored);
    QFETCH(Type, type);
    QFETCH(int, raw_type);
    QFETCH(QString, text);

    const ProductInfo info = Device::make_ProductInfo(raw_of(stored));
    QCOMPARE(info.type, type);
    QCOMPARE(info.raw_type, raw_type);
    QCOMPARE(extra_of(info), stored.mid(1));
    QCOMPARE(QString(info), text);
}

void tst_product_info::equality_data()
{
    using identity_bytes::identity;
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");

    QTest::newRow("same bytes") << identity(0x24) << identity(0x24) << true;
    QTest::newRow("extra differs") << identity(0x24) << identity(0x24, 1, 2, 3) << true;
    // Both bytes map to unknown, so the objects are equal although raw_type is 0x99 in one and
    // 0x23 in the other. Equality therefore does not tell whether two devices stored the same
    // bytes.
    QTest::newRow("two unknown bytes") << identity(0x99) << identity(0x23) << true;
    QTest::newRow("types differ") << identity(0x24) << identity(0x1E) << false;
    QTest::newRow("invalid and undefined") << identity(0x00) << identity(0xFF) << false;
    QTest::newRow("unknown and invalid") << identity(0x99) << identity(0x00) << false;
}

void tst_product_info::equality()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);

    const ProductInfo x = Device::make_ProductInfo(raw_of(a));
    const ProductInfo y = Device::make_ProductInfo(raw_of(b));
    QCOMPARE(x == y, equal);
    QCOMPARE(y == x, equal);
    QCOMPARE(x != y, !equal);
}

void tst_product_info::names_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("name_full");

    QTest::newRow("invalid") << Type::invalid << "N/A"
                             << "N/A";
    QTest::newRow("undefined") << Type::undefined << "?"
                               << "?";
    QTest::newRow("unknown") << Type::unknown << "unknown"
                             << "unknown";
    QTest::newRow("JADE") << Type::JADE << "M4"
                          << "Quorvel M4";
    QTest::newRow("FLNT") << Type::FLNT << "T20 or T20X"
                          << "Quorvel T20X & T20 series";
    QTest::newRow("SLTE") << Type::SLTE << "M3X"
                          << "Quorvel M3 & M3X";
    QTest::newRow("no row") << static_cast<Type>(0x05) << ""
                            << "";
}

void tst_product_info::names()
{
    QFETCH(Type, type);
    QFETCH(QString, name);
    QFETCH(QString, name_full);

    // Built from the type directly, since make_ProductInfo turns a byte without a row into
    // unknown, and the 0x05 case would then never reach the name lookup.
    const ProductInfo info(type);
    QCOMPARE(info.product_name(), name);
    QCOMPARE(info.product_name_full(), name_full);
}

void tst_product_info::debug_stream()
{
    LogCapture capture;
    const ProductInfo unknown = Device::make_ProductInfo(raw_of(identity_bytes::identity(0x99)));
    // The strings on both sides show that the object prints without quotes of its own and leaves
    // QString quoting on for what follows.
    qDebug() << QString("a") << unknown << QString("b");
    qInfo() << ProductInfo(Type::JADE);
    QCOMPARE(capture.tagged(), (QStringList{"debug: \"a\" ProductInfo: unknown (254) [99 ff ff ff] \"b\"",
                                            "info: ProductInfo: JADE (36)"}));
}

QTEST_GUILESS_MAIN(tst_product_info)
#include "tst_product_info.moc"
