// On POSIX systems the child leads a process group of its own, which a signal to the group ends whole.
#include "process/child_process.h"

#include "process/child_environment.h"
#include "workdir/files.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace DFU {

ChildProcess::ChildProcess(Lifetime how_long)
    : lifetime(how_long)
{ }

ChildProcess::~ChildProcess() = default;

QString uncarried_argument(const QStringList& arguments)
{
    Q_UNUSED(arguments);
    return QString();
}

bool ChildProcess::start_tree(const QString& program, const QStringList& arguments)
{
    setProcessEnvironment(child_environment(QProcessEnvironment::systemEnvironment()));
    start(program, arguments, QIODevice::ReadWrite);
    if (!waitForStarted(-1))
        return false;
    pid = processId();
    return true;
}

void ChildProcess::end_tree(bool hard)
{
    if (pid > 0 && ::kill(-static_cast<pid_t>(pid), hard ? SIGKILL : SIGTERM) == 0)
        return;
    if (hard)
        kill();
    else
        terminate();
}

void ChildProcess::setupChildProcess()
{
    ::setpgid(0, 0);
    if (lifetime == Lifetime::outlives_the_tool) {
        // Ignored signals stay ignored through exec: a write to the pipe of a dead tool fails instead of ending the
        // writer, and the hang-up of the tool's terminal or session passes it by
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
    }
    Files::share_with_child();
}

} // namespace DFU
