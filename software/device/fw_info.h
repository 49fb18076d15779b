#pragma once
#include "device/product_info.h"

#include <QByteArray>
#include <QDebug>
#include <QPair>
#include <QString>
#include <QVector>

namespace Device {

struct FW_Info
{
    ProductInfo product;
    QString name;
    QString revision;
    QVector<QPair<QString, QString>> details;
    bool valid = false;

    operator QString() const;
};

// Never throws; anything that is not a well-formed block gives a default
// (invalid) record.
FW_Info make_FW_Info(const QByteArray& data);
// A file that cannot be opened gives a default record, silently.
FW_Info make_FW_Info(const QString& path);

// Text of the 32-byte text field at pos; never reads past the end of data.
QString get_string(const QByteArray& data, int pos);
// Length of the text in the 32-byte field at field: index of the first NUL,
// or -1 when none of the 32 bytes is NUL. All 32 bytes must be readable.
int local_strlen(const char* field);

QDebug operator<<(QDebug dbg, const FW_Info& info);

} // namespace Device
