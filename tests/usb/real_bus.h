#pragma once

// Units on the guest's real USB bus (scripts/usb-guest.sh): each is a unit of a virtual bus's state directory, served
// by vunit-usbip on a port of the kernel's virtual host controller, which enumerates it as hardware. A unit plugged
// for the first time gets its server and its port; a unit pulled leaves its directory, and its server takes it off
// the bus.
#include "virtual_bus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTest>

#include <memory>

class RealBus
{
public:
    explicit RealBus(VirtualBus& bus_)
        : bus(bus_)
    { }
    RealBus(const RealBus&) = delete;
    RealBus& operator=(const RealBus&) = delete;

    ~RealBus()
    {
        bus.unplugAll();
        for (auto& server : servers) {
            server->terminate();
            server->waitForFinished(5000);
        }
    }

    bool plug(const VirtualBus::Unit& unit) { return serve(unit.name) && bus.plug(unit); }

    bool plugTogether(const QList<VirtualBus::Unit>& units)
    {
        for (const VirtualBus::Unit& unit : units)
            if (!serve(unit.name))
                return false;
        return bus.plugTogether(units);
    }

    void unplug(const QString& name) { bus.unplug(name); }
    void unplugAll() { bus.unplugAll(); }

    // The node of the unit's device as the kernel made it (/dev/bus/usb/001/005); empty while it is not enumerated
    QString node(const QString& name) const
    {
        if (!servers.contains(name))
            return {};
        const QString sys = QStringLiteral("/sys/bus/usb/devices/1-%1").arg(ports.indexOf(name) + 1);
        const QByteArray busnum = read_attribute(sys + "/busnum"), devnum = read_attribute(sys + "/devnum");
        if (busnum.isEmpty() || devnum.isEmpty())
            return {};
        return QStringLiteral("/dev/bus/usb/%1/%2")
            .arg(busnum.toInt(), 3, 10, QLatin1Char('0'))
            .arg(devnum.toInt(), 3, 10, QLatin1Char('0'));
    }

    VirtualBus& bus;

private:
    static QByteArray read_attribute(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }

    // Ports in the order the units were first plugged: the first unit's is 1-1
    bool serve(const QString& name)
    {
        if (servers.contains(name))
            return servers[name]->state() == QProcess::Running;
        auto server = std::make_shared<QProcess>();
        server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server->start(QStringLiteral(QUORVEL_VUNIT_USBIP), {bus.path(), name, QString::number(ports.size())});
        servers.insert(name, server);
        ports << name;
        return server->waitForStarted(10000);
    }

    QMap<QString, std::shared_ptr<QProcess>> servers;
    QStringList ports;
};
