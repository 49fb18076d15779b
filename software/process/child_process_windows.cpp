// On Windows the child runs in a job object of its own, which it enters before it runs its first instruction and
// whatever it starts enters with it. The job's tree is ended when the run is over. A child that ends with the tool
// has a job that ends every process in it when its last handle closes, which the system does as the tool ends in any
// way, a crash included; the job of one that outlives the tool is left to run when the tool dies, as on POSIX.
// A job for each run, not one for the whole tool: a cancelled run's tree ends alone, and the tool need not enter a
// job itself, which fails where whoever started it put it into one that takes no nested job.
#include "process/child_process.h"

#include "process/child_environment.h"
#include "workdir/files.h"

#include <QDebug>
#include <QWinEventNotifier>

#include <atomic>

#include <windows.h>

namespace DFU {

namespace {

// What QProcess takes for a process it killed: the run then reads as one that did not end by itself.
constexpr UINT killed_exit_code = 0xf291;

HANDLE make_job(ChildProcess::Lifetime lifetime)
{
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // A process that asks to leave the job may: dfu-util never does, while the simulator's stand-in for another
    // program that holds a unit must outlive the run that made it, as such a program would
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (lifetime == ChildProcess::Lifetime::ends_with_the_tool)
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

} // namespace

ChildProcess::ChildProcess(Lifetime how_long)
    : lifetime(how_long)
    , job(make_job(how_long))
{
    // The child is made suspended, so that it starts nothing before it is in the job. It gets a console of its own,
    // never the one the tool joined when started from a console: Ctrl+C and Ctrl+Break there reach every process
    // attached to it, and would end a dfu-util in the middle of a write that the tool means to finish (on POSIX the
    // child's own process group keeps the terminal's signals from it).
    setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments* arguments) {
        arguments->flags |= CREATE_SUSPENDED | CREATE_NO_WINDOW;
        started = arguments->processInformation;
    });
}

ChildProcess::~ChildProcess()
{
    if (job) {
        // Whatever the child started and left behind ends with the run
        ::TerminateJobObject(static_cast<HANDLE>(job), killed_exit_code);
        ::CloseHandle(static_cast<HANDLE>(job));
    }
}

QString uncarried_argument(const QStringList& arguments)
{
    for (const QString& argument : arguments) {
        const std::wstring wide = argument.toStdWString();
        if (wide.empty())
            continue;
        BOOL lossy = FALSE;
        const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(),
                                               static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
        if (size <= 0 || lossy)
            return argument;
    }
    return QString();
}

bool ChildProcess::start_tree(const QString& program, const QStringList& arguments)
{
    // The files of the working directory are handed over by their names alone (Files::child_path)
    setWorkingDirectory(Files::child_directory());
    setProcessEnvironment(child_environment(QProcessEnvironment::systemEnvironment()));
    start(program, arguments, QIODevice::ReadWrite);
    if (!waitForStarted(-1))
        return false;
    // The runner waits for the child itself (waitForFinished), never through the event loop, so the notifier that
    // QProcess keeps for the child's end is switched off while the child is still suspended: its thread-pool wait
    // would otherwise fire as the child ends, and under Wine its callback can run after the notifier was let go and
    // deleted by that very waitForFinished, a crash of the tool.
    for (QWinEventNotifier* notifier : findChildren<QWinEventNotifier*>(QString(), Qt::FindDirectChildrenOnly))
        notifier->setEnabled(false);
    const auto* information = static_cast<const PROCESS_INFORMATION*>(started);
    if (!information) {
        qWarning() << "The process information of" << program << "is unknown; it is ended";
        kill();
        waitForFinished(-1);
        return false;
    }
    if (!job || !::AssignProcessToJobObject(static_cast<HANDLE>(job), information->hProcess)) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            qWarning().noquote() << QStringLiteral("The children of the tool cannot be held in a job object (%1): one "
                                                   "may outlive a tool that crashes")
                                        .arg(qt_error_string(static_cast<int>(::GetLastError())).trimmed());
        if (job)
            ::CloseHandle(static_cast<HANDLE>(job));
        job = nullptr;
    }
    if (::ResumeThread(information->hThread) == static_cast<DWORD>(-1)) {
        const QString why = qt_error_string(static_cast<int>(::GetLastError())).trimmed();
        kill();
        waitForFinished(-1);
        setErrorString(QStringLiteral("it was made, but cannot be let run: %1").arg(why));
        return false;
    }
    return true;
}

void ChildProcess::end_tree(bool hard)
{
    // No request to end reaches a console program that shares no console with the tool: the tree ends at once
    Q_UNUSED(hard);
    if (job && ::TerminateJobObject(static_cast<HANDLE>(job), killed_exit_code))
        return;
    kill();
}

} // namespace DFU
