/*
 * Keeps the directory that later watches read, behind a mutex, and takes a watch as running while
 * it has an Impl: a failed start drops it.
 */
#include "usb_watch/usb_watch.h"

#include <QMutex>
#include <QMutexLocker>

namespace DFU {

namespace {

QMutex directory_mutex;
QString watched_directory = QStringLiteral("/dev/bus/usb");

} // namespace

QString UsbWatch::directory()
{
    QMutexLocker lock(&directory_mutex);
    return watched_directory;
}

void UsbWatch::set_directory(const QString& path)
{
    QMutexLocker lock(&directory_mutex);
    watched_directory = path;
}

bool UsbWatch::active() const
{
    return static_cast<bool>(impl);
}

} // namespace DFU
