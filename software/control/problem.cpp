#include "control/problem.h"

#include "workdir/files.h"

namespace {

// Queued from the worker's thread to the window's.
[[maybe_unused]] const int problem_type_id = qRegisterMetaType<Problem>("Problem");

} // namespace

Problem helper_problem()
{
    switch (Files::problem()) {
    case Files::Problem::unsafe:
        return Problem::unsafe_directory;
    case Files::Problem::not_prepared:
        return Problem::files_not_prepared;
    case Files::Problem::cannot_run_programs:
        return Problem::cannot_run_programs;
    case Files::Problem::none:
        // No fault in the directory does not mean no problem: SM_A asks only after dfu-util could
        // not run.
        break;
    }
    return Problem::helper_fails;
}

const char* problem_name(Problem problem)
{
    switch (problem) {
    case Problem::none:
        return "none";
    case Problem::write_failed:
        return "write_failed";
    case Problem::not_written:
        return "not_written";
    case Problem::access_denied:
        return "access_denied";
    case Problem::open_fails:
        return "open_fails";
    case Problem::no_driver:
        return "no_driver";
    case Problem::several_units:
        return "several_units";
    case Problem::helper_fails:
        return "helper_fails";
    case Problem::unsafe_directory:
        return "unsafe_directory";
    case Problem::files_not_prepared:
        return "files_not_prepared";
    case Problem::cannot_run_programs:
        return "cannot_run_programs";
    case Problem::path_not_carried:
        return "path_not_carried";
    case Problem::busy:
        return "busy";
    case Problem::read_protected:
        return "read_protected";
    case Problem::no_serial:
        return "no_serial";
    case Problem::not_answering:
        return "not_answering";
    case Problem::write_slow:
        return "write_slow";
    case Problem::not_read_back:
        return "not_read_back";
    case Problem::several_after_write:
        return "several_after_write";
    }
    return "?";
}

QDebug operator<<(QDebug dbg, Problem problem)
{
    // Restores the caller's spacing on return, so nospace() does not affect what is streamed after
    // the name.
    QDebugStateSaver saver(dbg);
    dbg.nospace() << problem_name(problem);
    return dbg;
}
