#pragma once

// Units plugged into and pulled out of the virtual USB bus that the real dfu-util sees.
#include "file_io.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>

class VirtualBus
{
public:
    struct Unit
    {
        QString name;
        QString serial;
        QString otp_type = QStringLiteral("JADE"); // a catalogue code, 0xNN, or "blank"
        QString fw_type = QStringLiteral("JADE");  // empty: erased flash
        QString fw_revision = QStringLiteral("1.3.0");
        QByteArray fw_revision_bytes;   // when set, the revision field holds these bytes (at most 31), text or not
        bool embedded_firmware = false; // flash holds exactly the firmware the tool carries
        QStringList faults;             // "file=content"
        int leave_ms = 600;
        qint64 appears_at_ms = 0; // epoch milliseconds; until then the unit is not on the bus
    };

    VirtualBus() { QDir().mkpath(path()); }

    QString path() const { return dir.filePath(QStringLiteral("units")); }
    QString unitPath(const QString& name) const { return path() + QLatin1Char('/') + name; }
    QString flashPath(const QString& name) const { return unitPath(name) + QStringLiteral("/flash.bin"); }

    static QByteArray embeddedFirmware()
    {
        return file_io::read_file(QStringLiteral(QUORVEL_EMBED_DIR "/firmware.bin"));
    }

    // Builds the unit aside and moves it in at once, as a cable is plugged in.
    bool plug(const Unit& unit)
    {
        const QString staging = dir.filePath(QStringLiteral("staging-") + unit.name);
        return build(unit, staging) && QDir().rename(staging, unitPath(unit.name));
    }

    // Units that come onto the empty bus in the same instant, so that no listing sees some of them without the
    // others: built aside as a bus of their own, which takes the place of the empty one in one rename.
    bool plugTogether(const QList<Unit>& units)
    {
        const QString staging = dir.filePath(QStringLiteral("staging-bus"));
        QDir(staging).removeRecursively();
        if (!QDir().mkpath(staging))
            return false;
        for (const Unit& unit : units)
            if (!build(unit, staging + QLatin1Char('/') + unit.name))
                return false;
        return ::rename(QFile::encodeName(staging).constData(), QFile::encodeName(path()).constData()) == 0;
    }

    // Moves the unit off the bus at once, as a cable is pulled, and removes it there: removed in place, a listing
    // could see it half gone (without its serial), and a file the unit writes meanwhile would keep it on the bus.
    void unplug(const QString& name)
    {
        const QString pulled = dir.filePath(QStringLiteral("pulled-%1-%2").arg(name).arg(++pulls));
        if (QDir().rename(unitPath(name), pulled))
            QDir(pulled).removeRecursively();
    }
    void unplugAll()
    {
        for (const QString& name : QDir(path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            unplug(name);
    }
    bool setFault(const QString& name, const QString& file, const QByteArray& content = {})
    {
        return file_io::write_file(unitPath(name) + "/" + file, content);
    }
    void clearFault(const QString& name, const QString& file) { QFile::remove(unitPath(name) + "/" + file); }

    QByteArray flash(const QString& name) const { return file_io::read_file(flashPath(name)); }

private:
    bool build(const Unit& unit, const QString& staging)
    {
        QDir(staging).removeRecursively();
        if (!QDir().mkpath(staging))
            return false;
        if (!unit.serial.isEmpty() && !file_io::write_file(staging + "/serial", unit.serial.toLatin1() + '\n'))
            return false;
        const QStringList otp =
            unit.otp_type == QLatin1String("blank")
                ? QStringList{"otp", "--blank", "--size", "528", "--out", staging + "/otp.bin"}
                : QStringList{"otp", "--type", unit.otp_type, "--size", "528", "--out", staging + "/otp.bin"};
        if (!mkfirmware(otp))
            return false;
        QByteArray flash;
        if (unit.embedded_firmware) {
            flash = embeddedFirmware();
        } else if (!unit.fw_type.isEmpty()) {
            const QString image = staging + "/image.bin";
            if (!mkfirmware({"image", "--type", unit.fw_type, "--revision", unit.fw_revision, "--bin", image}))
                return false;
            flash = file_io::read_file(image);
            QFile::remove(image);
            if (flash.isEmpty())
                return false;
            if (!unit.fw_revision_bytes.isEmpty()) {
                // the revision is the field of 32 bytes that starts 40 bytes into the information block
                const int block = flash.indexOf(QByteArray("\x12\x47\x23\x01", 4));
                if (block < 0 || unit.fw_revision_bytes.size() > 31)
                    return false;
                QByteArray field = unit.fw_revision_bytes;
                field.append(QByteArray(32 - field.size(), '\0'));
                flash.replace(block + 40, 32, field);
            }
        }
        flash.append(QByteArray(1024 * 1024 - flash.size(), '\xff'));
        if (!file_io::write_file(staging + "/flash.bin", flash) ||
            !file_io::write_file(staging + "/leave-ms", QByteArray::number(unit.leave_ms)))
            return false;
        if (unit.appears_at_ms > 0 &&
            !file_io::write_file(staging + "/absent-until", QByteArray::number(unit.appears_at_ms)))
            return false;
        for (const QString& fault : unit.faults) {
            const int equals = fault.indexOf(QLatin1Char('='));
            const QString file = equals < 0 ? fault : fault.left(equals);
            const QByteArray content = equals < 0 ? QByteArray() : fault.mid(equals + 1).toLatin1();
            if (!file_io::write_file(staging + "/" + file, content))
                return false;
        }
        return true;
    }

    static bool mkfirmware(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral(QUORVEL_MKFIRMWARE), arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    QTemporaryDir dir;
    int pulls = 0;
};
