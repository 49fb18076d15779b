#pragma once
#include "device/product_catalogue.h"

#include <QDebug>
#include <QString>

#include <array>
#include <cstdint>

namespace Device {

// The four identity bytes in storage order.
struct ProductInfoRaw
{
    unsigned char type = 0x00;
    std::array<unsigned char, 3> extra{{0xFF, 0xFF, 0xFF}};
};

struct ProductInfo
{
    Type type = Type::invalid;
    std::array<unsigned char, 3> extra{{0xFF, 0xFF, 0xFF}};
    std::int32_t raw_type = 0;

    ProductInfo() = default;
    // Identity that carries only a type, e.g. to look up a model name.
    explicit ProductInfo(Type t)
        : type(t)
    { }

    QString product_name() const;
    QString product_name_full() const;

    operator QString() const;
};

ProductInfo make_ProductInfo(const ProductInfoRaw& raw);

// Identities are the same product when their types agree; the extra bytes
// and the stored type byte do not take part.
bool operator==(const ProductInfo& a, const ProductInfo& b);
bool operator!=(const ProductInfo& a, const ProductInfo& b);

QDebug operator<<(QDebug dbg, const ProductInfo& info);

} // namespace Device
