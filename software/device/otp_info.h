#pragma once
#include "device/product_info.h"

#include <QByteArray>
#include <QDebug>
#include <QString>

#include <array>

namespace Device {

struct OTP_Info
{
    ProductInfo product;
    std::array<unsigned char, 8> data{};
    bool marker_valid = false;
    bool blank = false;

    QString product_name() const;

    operator QString() const;
};

// Never throws and never reads outside data.
OTP_Info make_OTP_Info(const QByteArray& data);
// A file that cannot be opened gives a record that is neither valid nor
// blank, silently.
OTP_Info make_OTP_Info(const QString& path);

QDebug operator<<(QDebug dbg, const OTP_Info& info);

} // namespace Device
