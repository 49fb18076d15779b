// The system's own end of a process (ExitProcess, which returning from main() calls) first ends every other thread
// wherever it is, then calls the end of every library. A thread of the system's pool that was ended while it held a
// lock keeps that second step waiting for good: under Wine on a loaded machine the tool was seen to hang there after
// its shutdown had ended and its working directory was gone, until it was killed. Once the working directory is
// removed and the streams are written out, nothing the libraries' ends do is needed, and the process is ended at
// once, with no library's end left to wait on.
#include "preparation/process_end.h"

#include "workdir/files.h"

#include <cstdio>

#include <windows.h>

int leave_process(int exit_code)
{
    Files::external_dir.release();
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exit_code));
    // Not reached: the call ends this process, this thread included
    return exit_code;
}
