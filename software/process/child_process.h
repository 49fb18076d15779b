#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace DFU {

// A child that leads a tree of its own, so that ending it ends whatever it started too (the simulator, a script,
// has children of its own). It runs in the working directory, reaches it through what the tool holds on it, and
// gets the tool's environment without what steers the loader (child_environment.h).
class ChildProcess : public QProcess
{
public:
    // What becomes of the child when the tool dies while it runs (killed, crashed, ended by the system for want of
    // memory)
    enum class Lifetime {
        // It ends with the tool: on POSIX at its next line of output, which nobody reads; on Windows at once
        ends_with_the_tool,
        // It runs to its end: a write cut short leaves the unit with part of an image and the rest of its flash
        // erased. Its output goes nowhere once the tool is gone, and the signals of the tool's end (a closed pipe,
        // the terminal's hang-up) do not reach it.
        outlives_the_tool,
    };

    explicit ChildProcess(Lifetime lifetime = Lifetime::ends_with_the_tool);
    ~ChildProcess() override;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts program in its own tree; false, with errorString() saying why, when it cannot be started.
    bool start_tree(const QString& program, const QStringList& arguments);
    // Asks the child and everything it started to end; hard: ends them at once.
    void end_tree(bool hard);

private:
    const Lifetime lifetime;

#ifdef Q_OS_UNIX
protected:
    void setupChildProcess() override;

private:
    // The group's id, the child's taken at its start: QProcess forgets it once the child has been reaped, while the
    // rest of its group may live on.
    qint64 pid = 0;
#else
private:
    // What holds the tree, and the child's process information, to enter it into the job before it runs
    void* job = nullptr;
    void* started = nullptr;
#endif
};

// The first of the arguments that a child's command line cannot carry unchanged; empty when it carries all. On
// Windows a program that takes its arguments as bytes, as dfu-util.exe does, gets them in the system's ANSI code page,
// and a letter outside it comes as "?"; elsewhere the bytes carry any text.
QString uncarried_argument(const QStringList& arguments);

} // namespace DFU
