#pragma once

// The processes of the machine as /proc shows them at the moment of the call: the one scanner of the test programs
// for "is dfu-util still running", "did anything of this run survive it" and "has this child gone".
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

namespace process_table {

inline QByteArray read_proc(qint64 pid, const char* entry)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QString::fromLatin1(entry)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Process
{
    qint64 pid = 0;
    qint64 parent = 0;
    char state = '?'; // 'R', 'S', 'Z' (ended, not yet reaped), ...
    QByteArray name;  // the command name, at most 15 bytes
    QList<QByteArray> arguments;

    QByteArray command_line() const { return arguments.isEmpty() ? QByteArray() : arguments.join(' '); }
    // Where the running program lies, however it was named when started; empty when that may not be read.
    QString executable() const { return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(); }
    // Read when asked: only the owner and the super-user may.
    QList<QByteArray> environment() const
    {
        QList<QByteArray> entries = read_proc(pid, "environ").split('\0');
        entries.removeAll(QByteArray());
        return entries;
    }
};

// One process, or none when it is gone.
inline bool read(qint64 pid, Process* process)
{
    const QByteArray stat = read_proc(pid, "stat");
    // "<pid> (<name>) <state> <parent> ...": the name may hold blanks and parentheses
    const int open = stat.indexOf('('), close = stat.lastIndexOf(')');
    if (open < 0 || close < open)
        return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 2 || fields[0].isEmpty())
        return false;
    process->pid = pid;
    process->name = stat.mid(open + 1, close - open - 1);
    process->state = fields[0].at(0);
    process->parent = fields[1].toLongLong();
    QByteArray cmdline = read_proc(pid, "cmdline");
    if (cmdline.endsWith('\0'))
        cmdline.chop(1);
    process->arguments = cmdline.isEmpty() ? QList<QByteArray>() : cmdline.split('\0');
    return true;
}

inline QList<Process> all()
{
    QList<Process> found;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = name.toLongLong(&numeric);
        Process process;
        if (numeric && read(pid, &process))
            found << process;
    }
    return found;
}

inline QList<Process> children_of(qint64 parent)
{
    QList<Process> found;
    for (const Process& process : all())
        if (process.parent == parent)
            found << process;
    return found;
}

// A process that has ended and been reaped, or lingers only as a zombie, is gone.
inline bool alive(qint64 pid)
{
    Process process;
    return read(pid, &process) && process.state != 'Z';
}

} // namespace process_table
