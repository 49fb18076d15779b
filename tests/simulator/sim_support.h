#ifndef TESTS_SIMULATOR_SIM_SUPPORT_H
#define TESTS_SIMULATOR_SIM_SUPPORT_H

// Shared by the simulator tests: the installed script, its configurations, files and child runs.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "log_capture.h"

namespace sim_support {

inline QString script()
{
    return QStringLiteral(QUORVEL_SIMULATOR_DIR "/dfu-util_simulator.sh");
}

inline QString configuration(QString const& name)
{
    return QStringLiteral(QUORVEL_SIMULATOR_DIR "/configurations/") + name;
}

inline QString embedded(QString const& name)
{
    return QStringLiteral(QUORVEL_EMBED_DIR "/") + name;
}

inline QByteArray read_file(QString const& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

inline bool write_file(QString const& path, QByteArray const& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Copies a directory tree; the target must not exist yet.
inline bool copy_tree(QString const& from, QString const& to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(source);
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target))
                return false;
        } else if (!QFile::copy(source, target)) {
            return false;
        }
    }
    return true;
}

// The unit directories of a state directory, in name order.
inline QStringList units_in(QString const& state_dir)
{
    return QDir(state_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// The serial numbers a listing shows for the units of a state directory or configuration, in unit name order;
// dfu-util shows "UNKNOWN" for a unit without one.
inline QStringList serials_in(QString const& state_dir)
{
    QStringList serials;
    for (QString const& unit : units_in(state_dir)) {
        const QString serial = QString::fromUtf8(read_file(state_dir + "/" + unit + "/serial")).trimmed();
        serials << (serial.isEmpty() ? QStringLiteral("UNKNOWN") : serial);
    }
    return serials;
}

struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// One run of a program to its end, with the given environment changes (an empty value removes the variable).
inline Run run(QString const& program, QStringList const& args,
               QList<QPair<QString, QString>> const& env = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto const& [name, value] : env) {
        if (value.isEmpty())
            environment.remove(name);
        else
            environment.insert(name, value);
    }
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(program, args);
    Run r;
    if (!p.waitForStarted(10000) || !p.waitForFinished(60000))
        return r;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

// The serials of the "Found DFU" lines of a listing, each unit once, in listing order.
inline QStringList listed_serials(QString const& listing)
{
    QStringList serials;
    for (QString const& line : listing.split('\n')) {
        if (!line.startsWith("Found DFU: [0483:df11] ver=2200"))
            continue;
        const int at = line.indexOf("serial=\"");
        const QString serial = line.mid(at + 8).chopped(1);
        if (!serials.contains(serial))
            serials << serial;
    }
    return serials;
}

using ::LogCapture;
using ::Message;

} // namespace sim_support

#endif // TESTS_SIMULATOR_SIM_SUPPORT_H
