/*
 * Turns a unit's raw identity bytes into a ProductInfo and renders it as model names or log text.
 * make_ProductInfo keeps the raw bytes beside the decoded type, so the text can still show them
 * when the type is unknown. Names come from the products table.
 */
#include "device/product_info.h"

#include "support/support_misc.h"

namespace Device {

namespace {

QString hex_byte(int value)
{
    return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0'));
}

} // namespace

QString ProductInfo::product_name() const
{
    const auto it = products.find(type);
    // A type without an entry in products gives a null string, not an error.
    return it == products.end() ? QString() : it->name;
}

QString ProductInfo::product_name_full() const
{
    const auto it = products.find(type);
    return it == products.end() ? QString() : it->name_full;
}

ProductInfo::operator QString() const
{
    QString text =
        QStringLiteral("ProductInfo: %1 (%2)").arg(to_QString(type), QString::number(static_cast<unsigned>(type)));
    // Three 0xFF bytes are the default and stay hidden; raw type 1 with extra FF 02 FF adds " [01
    // ff 02 ff]".
    const bool ordinary_extra = extra[0] == 0xFF && extra[1] == 0xFF && extra[2] == 0xFF;
    if (type == Type::unknown || !ordinary_extra) {
        text += QStringLiteral(" [%1 %2 %3 %4]")
                    .arg(hex_byte(raw_type), hex_byte(extra[0]), hex_byte(extra[1]), hex_byte(extra[2]));
    }
    return text;
}

ProductInfo make_ProductInfo(const ProductInfoRaw& raw)
{
    ProductInfo info;
    info.type = to_Type(raw.type);
    info.extra = raw.extra;
    info.raw_type = raw.type;
    return info;
}

bool operator==(const ProductInfo& a, const ProductInfo& b)
{
    return a.type == b.type;
}

bool operator!=(const ProductInfo& a, const ProductInfo& b)
{
    return !(a == b);
}

QDebug operator<<(QDebug dbg, const ProductInfo& info)
{
    return support_misc::write_unquoted(dbg, QString(info));
}

} // namespace Device
