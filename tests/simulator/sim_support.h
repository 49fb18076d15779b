#pragma once
// Shared by the simulator tests: the installed script, its configurations, files and child runs.

#include "program_start.h"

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

#include "file_io.h"
#include "log_capture.h"

namespace sim_support {

using file_io::read_file;
using file_io::write_file;

// The program the tool starts in place of dfu-util: the script, or on Windows, where there is no sh, the program itself
inline QString script_name()
{
    return QStringLiteral(QUORVEL_SIMULATOR_PROGRAM);
}

inline QString script()
{
    return QStringLiteral(QUORVEL_SIMULATOR_DIR "/") + script_name();
}

inline QString dfu_util_name()
{
#ifdef Q_OS_WIN
    return QStringLiteral("dfu-util.exe");
#else
    return QStringLiteral("dfu-util");
#endif
}

inline QString configuration(const QString& name)
{
    return QStringLiteral(QUORVEL_SIMULATOR_DIR "/configurations/") + name;
}

inline QString embedded(const QString& name)
{
    return QStringLiteral(QUORVEL_EMBED_DIR "/") + name;
}

// Copies a directory tree; the target must not exist yet.
inline bool copy_tree(const QString& from, const QString& to)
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
inline QStringList units_in(const QString& state_dir)
{
    return QDir(state_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// The serial numbers a listing shows for the units of a state directory or configuration, in unit name order;
// dfu-util shows "UNKNOWN" for a unit without one.
inline QStringList serials_in(const QString& state_dir)
{
    QStringList serials;
    for (const QString& unit : units_in(state_dir)) {
        const QString serial = QString::fromUtf8(read_file(state_dir + "/" + unit + "/serial")).trimmed();
        serials << (serial.isEmpty() ? QStringLiteral("UNKNOWN") : serial);
    }
    return serials;
}

struct Run
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// A run that must have succeeded; the test's message says how it failed, with what the program printed to standard
// error.
#define QVERIFY_RAN(run_expression)                                                                                    \
    do {                                                                                                               \
        const Run& ran_ = (run_expression);                                                                            \
        QVERIFY2(                                                                                                      \
            ran_.code == 0,                                                                                            \
            qPrintable(                                                                                                \
                QStringLiteral("exit code %1; standard error: %2").arg(ran_.code).arg(QString::fromUtf8(ran_.err))));  \
    } while (false)

// One run of a program to its end, with the given environment changes (an empty value removes the variable).
inline Run run(const QString& program, const QStringList& args, const QList<QPair<QString, QString>>& env = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : env) {
        if (value.isEmpty())
            environment.remove(name);
        else
            environment.insert(name, value);
    }
    QProcess p;
    p.setProcessEnvironment(environment);
    Run r;
    // A minute for the run: far beyond what it takes, also under Wine on a loaded machine
    if (!start_program(p, program, args) || !p.waitForFinished(60000)) {
        // what went wrong, for the test's message
        r.err = (program + ": " + p.errorString()).toUtf8();
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
#ifdef Q_OS_WIN
    // Windows' C runtime ends the lines of a program's text output with carriage returns
    r.out.replace("\r\n", "\n");
    r.err.replace("\r\n", "\n");
#endif
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

// The serials of the "Found DFU" lines of a listing, each unit once, in listing order.
inline QStringList listed_serials(const QString& listing)
{
    QStringList serials;
    for (const QString& line : listing.split('\n')) {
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
