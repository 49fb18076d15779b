#include "system.h"

#include "command_line.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace fs = std::filesystem;

namespace sim {

namespace {

std::wstring wide(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string utf8(const std::wstring& text)
{
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

DWORD attributes(const fs::path& path)
{
    return GetFileAttributesW(path.c_str());
}

// Windows' rule for a program's command line, which its C runtime splits back into the arguments
std::wstring quoted(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::wstring command_line(const fs::path& program, const std::vector<std::string>& args)
{
    std::wstring line = quoted(program.wstring());
    for (const std::string& arg : args)
        line += L" " + quoted(wide(arg));
    return line;
}

// Whether the system's ANSI code page holds every letter of text
bool code_page_holds(const std::wstring& text)
{
    BOOL lossy = FALSE;
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                        &lossy);
    return !lossy;
}

} // namespace

fs::path own_program()
{
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(name.size() * 2);
    }
    return fs::path(name);
}

std::optional<std::string> environment(const std::string& name)
{
    const std::wstring key = wide(name);
    const DWORD n = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (n <= 1)
        return std::nullopt;
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(key.c_str(), value.data(), n));
    if (value.empty())
        return std::nullopt;
    return utf8(value);
}

void set_environment(const std::string& name, const std::string& value)
{
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unset_environment(const std::string& name)
{
    SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

void complain(const std::string& text)
{
    std::fwprintf(stderr, L"%ls: %ls\n", wide(SIMULATOR_NAME).c_str(), wide(text).c_str());
    std::fflush(stderr);
}

void print_line(const std::string& text)
{
    std::wprintf(L"%ls\n", wide(text).c_str());
}

bool is_there(const fs::path& path)
{
    return attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool is_link(const fs::path& path)
{
    const DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Windows tells no owner here: a directory that is not a link counts as the user's, as access lists, not owners, keep
// other users out of the user's profile
bool is_own_directory(const fs::path& path)
{
    const DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_plain_file(const fs::path& path)
{
    const DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

long process_id()
{
    return static_cast<long>(GetCurrentProcessId());
}

// Inside the user's own profile, which is private to the user
fs::path default_state_dir()
{
    const std::string base = environment("LOCALAPPDATA").value_or(environment("TEMP").value_or(""));
    return (fs::u8path(base) / "quorvel-simulator").make_preferred();
}

bool make_private_directory(const fs::path& path)
{
    return CreateDirectoryW(path.c_str(), nullptr);
}

// A link there could point at files that the virtual unit would then write through
std::string why_not_private(const fs::path& path)
{
    if (is_link(path))
        return "is a link, not a directory of your own; remove it";
    if (!is_own_directory(path))
        return "is not a directory; remove it";
    return {};
}

const bool held_directory_can_move = false;

// The handle is never closed
bool lock_for_good(const fs::path& file)
{
    const HANDLE claim =
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED at_start = {};
    return claim != INVALID_HANDLE_VALUE &&
           LockFileEx(claim, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start);
}

// The token is the name of an event that the holder sets once it holds the unit
bool start_holder(const std::vector<std::string>& args)
{
    static unsigned serial = 0;
    const std::string event_name =
        "Local\\quorvel-simulator-hold-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, wide(event_name).c_str());
    if (!ready)
        return false;
    std::vector<std::string> with_token = args;
    with_token.push_back(event_name);
    std::wstring line = command_line(own_program(), with_token);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // It stands for another program, so it outlives this one and, where the job allows it, the caller's job; it has
    // none of the caller's handles, so that nobody waits for it to close an output
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                  DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &process);
    if (!started)
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                                 &startup, &process);
    bool held = false;
    if (started) {
        const HANDLE either[] = {ready, process.hProcess};
        held = WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(ready);
    return held;
}

void holder_is_ready(const std::string& token)
{
    const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(token).c_str());
    if (ready) {
        SetEvent(ready);
        CloseHandle(ready);
    }
}

// dfu-util.exe loads libusb-1.0.dll from its own directory before any other
void put_unit_library_first(const fs::path&) { }

// The virtual unit takes the state directory from the environment in the system's code page. A directory below a
// user's profile named in other letters goes by its short name where the volume keeps short names; without one it
// cannot be taken.
std::optional<std::string> state_dir_for_dfu_util(const fs::path& state)
{
    const std::wstring full = state.wstring();
    if (code_page_holds(full))
        return utf8(full);
    std::wstring shorter(32768, L'\0');
    const DWORD n = GetShortPathNameW(state.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
    shorter.resize(n < shorter.size() ? n : 0);
    if (!shorter.empty() && code_page_holds(shorter))
        return utf8(shorter);
    complain("the virtual unit cannot take the state directory " + utf8(full) +
             ", whose name has letters outside this system's code page and no short name; name another in "
             "VUNIT_STATE_DIR");
    return std::nullopt;
}

// The child is ended with this program: it runs in a job of its own that ends with the last handle to it
int run_dfu_util(const fs::path& program, const std::vector<std::string>& args)
{
    std::wstring line = command_line(program, args);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &process)) {
        complain("cannot start " + utf8(program.wstring()));
        return failed;
    }
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
            CloseHandle(job);
        else
            AssignProcessToJobObject(job, process.hProcess);
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = failed;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

} // namespace sim

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(sim::utf8(argv[i]));
    return sim::run(args);
}
