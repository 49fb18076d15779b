#pragma once
#include "device/product_catalogue.h"

#include <QMetaType>
#include <QString>
#include <QtGlobal>

Q_DECLARE_METATYPE(Device::Type)

namespace Device {
// Found by QCOMPARE through argument-dependent lookup: prints the code and the byte.
inline char* toString(Type t)
{
    const QString text = QStringLiteral("%1 (0x%2)").arg(to_QString(t)).arg(int(t), 2, 16, QLatin1Char('0'));
    return qstrdup(text.toUtf8().constData());
}
} // namespace Device
