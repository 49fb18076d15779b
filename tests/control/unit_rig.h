#pragma once
// Virtual units for the real, embedded dfu-util: a state directory of units
// made with the firmware tool, and the environment that makes every dfu-util
// run of this process use them.

#include "dfu/command.h"
#include "file_io.h"
#include "process_table.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

class UnitRig
{
public:
    UnitRig()
    {
        // Child processes inherit the environment, and the loader of every dfu-util started takes the virtual unit
        // in place of libusb.
        qputenv("VUNIT_STATE_DIR", QFile::encodeName(state.path()));
        qputenv("QUORVEL_CHILD_LD_LIBRARY_PATH",
                QFile::encodeName(QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath()));
        qunsetenv("VUNIT_TIMING");
        DFU::Command::path = QStringLiteral(QUORVEL_EMBED_DIR);
    }
    ~UnitRig() { DFU::Command::path.clear(); }
    UnitRig(const UnitRig&) = delete;
    UnitRig& operator=(const UnitRig&) = delete;

    static QString firmware_bin() { return QStringLiteral(QUORVEL_EMBED_DIR "/firmware.bin"); }

    bool valid() const { return state.isValid() && QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).exists(); }

    QString scratch(const QString& name) const { return state.filePath(QStringLiteral(".scratch-") + name); }

    // Makes the unit's files aside, then moves the directory into place in
    // one step, so that no dfu-util run sees half a unit. An empty revision
    // leaves the flash erased.
    bool add_unit(const QString& name, const QString& serial, const QString& type, const QString& revision,
                  bool blank_otp = false)
    {
        const QString aside = state.filePath(QStringLiteral(".") + name);
        QDir(aside).removeRecursively();
        if (!QDir().mkpath(aside) || !write(aside + QStringLiteral("/serial"), serial.toUtf8()))
            return false;
        if (!make_files(aside, type, revision, blank_otp))
            return false;
        return QDir().rename(aside, path(name));
    }

    // The flash and OTP of another unit, put in place of the present ones
    // file by file; the serial last, so that a listing shows the new unit
    // only once it is complete.
    bool exchange_unit(const QString& name, const QString& serial, const QString& type, const QString& revision)
    {
        const QString aside = state.filePath(QStringLiteral(".x-") + name);
        QDir(aside).removeRecursively();
        if (!QDir().mkpath(aside) || !make_files(aside, type, revision, false) ||
            !write(aside + QStringLiteral("/serial"), serial.toUtf8()))
            return false;
        for (const char* file : {"flash.bin", "otp.bin", "serial"})
            if (::rename(QFile::encodeName(aside + "/" + file).constData(),
                         QFile::encodeName(path(name) + "/" + file).constData()) != 0)
                return false;
        return QDir(aside).removeRecursively();
    }

    // Unplugs the unit: moved out of the listing in one step, then deleted.
    bool remove_unit(const QString& name)
    {
        const QString away = state.filePath(QStringLiteral(".gone-") + name);
        QDir(away).removeRecursively();
        return QDir().rename(path(name), away) && QDir(away).removeRecursively();
    }

    // Pulls every unit in one step: the state directory and an empty one change places at once (renameat2's
    // exchange), so that no listing sees some of the units gone and the rest still there, half a bus that a loaded
    // machine's worker would otherwise read.
    bool remove_all_units()
    {
        const QString empty = state.path() + QStringLiteral(".empty");
        QDir(empty).removeRecursively();
        if (!QDir().mkdir(empty))
            return false;
        const QByteArray from = QFile::encodeName(empty);
        const QByteArray to = QFile::encodeName(state.path());
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) != 0)
            return false;
        // the units now lie where the empty directory was made
        return QDir(empty).removeRecursively();
    }

    bool set_file(const QString& name, const QString& file, const QByteArray& content)
    {
        return write(path(name) + QStringLiteral("/") + file, content);
    }

    QByteArray flash(const QString& name) const { return read(path(name) + QStringLiteral("/flash.bin")); }

    QString path(const QString& name) const { return state.filePath(name); }

    static QByteArray read(const QString& file) { return file_io::read_file(file); }

    static bool write(const QString& file, const QByteArray& content)
    {
        // Written aside and renamed, so that a concurrent run sees the old
        // file or the new one, never a part.
        const QString tmp = file + QStringLiteral(".tmp");
        QFile f(tmp);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
            return false;
        f.close();
        return ::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(file).constData()) == 0;
    }

    // Command lines of this process's child processes that are dfu-util.
    static QStringList dfu_util_children()
    {
        QStringList found;
        for (const process_table::Process& child : process_table::children_of(::getpid()))
            if (child.command_line().contains("dfu-util"))
                found << QString::fromLocal8Bit(child.command_line()).trimmed();
        return found;
    }

    static bool dfu_util_running_with(const QString& fragment)
    {
        for (const QString& c : dfu_util_children())
            if (c.contains(fragment))
                return true;
        return false;
    }

private:
    static bool mkfirmware(const QStringList& args)
    {
        QProcess p;
        p.start(QStringLiteral(QUORVEL_MKFIRMWARE), args);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    static bool make_files(const QString& dir, const QString& type, const QString& revision, bool blank_otp)
    {
        const QString otp = dir + QStringLiteral("/otp.bin");
        const QStringList otp_args = blank_otp ? QStringList{"otp", "--blank", "--size", "528", "--out", otp}
                                               : QStringList{"otp", "--type", type, "--size", "528", "--out", otp};
        if (!mkfirmware(otp_args))
            return false;
        // A unit's flash is 1 MiB; the image fills its start.
        QByteArray flash(1024 * 1024, char(0xFF));
        if (!revision.isEmpty()) {
            const QString image = dir + QStringLiteral("/image.bin");
            QByteArray bytes;
            if (revision == QLatin1String("embedded")) {
                bytes = read(firmware_bin());
            } else {
                if (!mkfirmware({"image", "--type", type, "--revision", revision, "--size", "98304", "--bin", image}))
                    return false;
                bytes = read(image);
                QFile::remove(image);
            }
            if (bytes.isEmpty())
                return false;
            flash.replace(0, bytes.size(), bytes);
        }
        return write(dir + QStringLiteral("/flash.bin"), flash);
    }

    QTemporaryDir state;
};
