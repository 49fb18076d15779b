// dfu-util_simulator.exe: on Windows, where there is no sh, what dfu-util_simulator.sh is elsewhere. It answers in
// place of dfu-util by running the simulator's own dfu-util.exe, which loads the virtual unit's libusb-1.0.dll from
// the same directory, over the units of the state directory.
//
//   dfu-util_simulator.exe [--dfu-util-command WORD] [--fast-progress] [dfu-util arguments...]
//
// WORD, the exit codes, the configurations and the marker of the units the simulator made are the script's; the
// default state directory is %LOCALAPPDATA%\quorvel-simulator, which is the user's own.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

const wchar_t* const me = L"dfu-util_simulator.exe";
// Written by make_configurations.sh into every unit it makes
const wchar_t* const unit_marker = L".simulated-unit";
// The hidden command by which the program starts the one that holds a busy unit
const wchar_t* const hold_command = L"--hold-unit";

enum Exit { ok = 0, failed = 1, unknown_configuration = 2, usage = 64 };

void complain(const std::wstring& text)
{
    std::fwprintf(stderr, L"%ls: %ls\n", me, text.c_str());
    std::fflush(stderr);
}

fs::path own_directory()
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
    return fs::path(name).parent_path();
}

std::wstring environment(const wchar_t* name)
{
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0)
        return {};
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), n));
    return value;
}

DWORD attributes(const fs::path& path)
{
    return GetFileAttributesW(path.c_str());
}

bool is_link(const fs::path& path)
{
    const DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_there(const fs::path& path)
{
    return attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool is_plain_directory(const fs::path& path)
{
    const DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_plain_file(const fs::path& path)
{
    const DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// A unit directory the simulator made: a directory (not a link) holding the marker as a plain file. Nothing else in a
// state directory is ever deleted or replaced.
bool is_simulated_unit(const fs::path& path)
{
    return is_plain_directory(path) && is_plain_file(path / unit_marker);
}

std::vector<fs::path> entries(const fs::path& dir)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        found.push_back(it->path());
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::wstring> configuration_names(const fs::path& configurations)
{
    std::vector<std::wstring> names;
    for (const fs::path& entry : entries(configurations)) {
        if (is_plain_directory(entry))
            names.push_back(entry.filename().wstring());
    }
    return names;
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

std::wstring command_line(const fs::path& program, const std::vector<std::wstring>& args)
{
    std::wstring line = quoted(program.wstring());
    for (const std::wstring& arg : args)
        line += L" " + quoted(arg);
    return line;
}

unsigned long long now_ms()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000;
}

unsigned long held_ms(const fs::path& file)
{
    FILE* in = _wfopen(file.c_str(), L"rb");
    unsigned long ms = 0;
    bool digits = false;
    if (in) {
        for (int c = std::fgetc(in), n = 0; c != EOF && n < 9; c = std::fgetc(in)) {
            if (c >= '0' && c <= '9') {
                ms = ms * 10 + static_cast<unsigned long>(c - '0');
                digits = true;
                ++n;
            }
        }
        std::fclose(in);
    }
    return digits ? ms : 15000;
}

// Another program that has the unit open and its interface claimed: the virtual unit's claim is an exclusive lock on
// <unit>\.claim, so a process that holds that lock is, to every dfu-util run, such a program. It holds the unit for
// held-ms milliseconds from the loading, or until held-ms is removed, then removes held-ms and ends.
int hold_unit_here(const fs::path& unit, const std::wstring& ready_event, unsigned long long until)
{
    const HANDLE claim = CreateFileW((unit / L".claim").c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED at_start = {};
    if (claim == INVALID_HANDLE_VALUE ||
        !LockFileEx(claim, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start))
        return failed;
    const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_event.c_str());
    if (!ready || !SetEvent(ready))
        return failed;
    CloseHandle(ready);
    const fs::path held = unit / L"held-ms";
    while (is_there(held) && now_ms() < until)
        Sleep(100);
    DeleteFileW(held.c_str());
    CloseHandle(claim);
    return ok;
}

// Starts the holder and returns once it has the claim, so that the unit is busy when the loading ends
bool hold_unit(const fs::path& unit)
{
    static unsigned serial = 0;
    const std::wstring event_name =
        L"Local\\quorvel-simulator-hold-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    if (!ready)
        return false;
    const unsigned long long until = now_ms() + held_ms(unit / L"held-ms");
    std::wstring line =
        command_line(own_directory() / me, {hold_command, unit.wstring(), event_name, std::to_wstring(until)});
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
    if (!held)
        complain(L"cannot claim " + unit.wstring() + L" for the program that holds it");
    return held;
}

// Removes a simulated unit. A unit held by the program of a busy configuration goes once that program has let go: it
// does when held-ms goes, and Windows removes a file that is open only when it is closed.
bool remove_unit(const fs::path& unit)
{
    DeleteFileW((unit / L"held-ms").c_str());
    std::error_code error;
    for (int tries = 0; tries < 100; ++tries) {
        fs::remove_all(unit, error);
        if (!is_there(unit))
            return true;
        Sleep(30);
    }
    return false;
}

// Puts the units of the configuration into the state directory, in place of the simulated units there. The new units
// are assembled in a hidden directory (the virtual unit ignores names starting with ".") and moved in afterwards, so
// that a dfu-util run at the same moment sees whole units. A new unit whose name is taken by something else stops the
// loading before anything has changed.
bool load_configuration(const fs::path& state, const fs::path& configuration)
{
    std::error_code error;
    fs::create_directories(state, error);
    const fs::path staging = state / (L".loading." + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(staging, error);
    fs::copy(configuration, staging, fs::copy_options::recursive, error);
    if (error) {
        fs::remove_all(staging, error);
        return false;
    }
    const std::vector<fs::path> units = entries(staging);
    for (const fs::path& unit : units) {
        const fs::path target = state / unit.filename();
        if (is_there(target) && !is_simulated_unit(target)) {
            complain(target.wstring() + L" is not a unit the simulator made; it stays as it is");
            fs::remove_all(staging, error);
            return false;
        }
    }
    bool moved = true;
    for (const fs::path& entry : entries(state)) {
        if (is_simulated_unit(entry))
            moved = remove_unit(entry) && moved;
    }
    for (const fs::path& unit : units)
        moved = MoveFileExW(unit.c_str(), (state / unit.filename()).c_str(), 0) && moved;
    fs::remove_all(staging, error);
    if (!moved)
        return false;
    for (const fs::path& unit : units) {
        const fs::path placed = state / unit.filename();
        if (is_simulated_unit(placed) && is_plain_file(placed / L"held-ms") && !hold_unit(placed))
            return false;
    }
    return true;
}

// The state directory of the units: VUNIT_STATE_DIR, the caller's choice, used as it is (made with "upgradable" when
// it does not exist), or else the user's own directory below %LOCALAPPDATA%, which is refused unless it is a plain
// directory: a link there could point at files that the virtual unit would then write through.
bool open_state_dir(fs::path& state, const fs::path& configurations)
{
    const std::wstring named = environment(L"VUNIT_STATE_DIR");
    if (!named.empty()) {
        state = fs::path(named).make_preferred();
        if (!is_there(state) && !load_configuration(state, configurations / L"upgradable")) {
            complain(L"cannot create the state directory " + state.wstring());
            return false;
        }
        return true;
    }
    std::wstring base = environment(L"LOCALAPPDATA");
    if (base.empty())
        base = environment(L"TEMP");
    state = (fs::path(base) / L"quorvel-simulator").make_preferred();
    const std::wstring instead = L"or name a state directory in VUNIT_STATE_DIR";
    bool created = false;
    if (!is_there(state)) {
        created = CreateDirectoryW(state.c_str(), nullptr);
        if (!created && !is_there(state)) {
            complain(L"cannot create the state directory " + state.wstring());
            return false;
        }
    }
    if (is_link(state)) {
        complain(state.wstring() + L" is a link, not a directory of your own; remove it, " + instead);
        return false;
    }
    if (!is_plain_directory(state)) {
        complain(state.wstring() + L" is not a directory; remove it, " + instead);
        return false;
    }
    if (created && !load_configuration(state, configurations / L"upgradable")) {
        complain(L"cannot put the configuration \"upgradable\" into " + state.wstring());
        return false;
    }
    return true;
}

// Whether the system's ANSI code page holds every letter of text
bool code_page_holds(const std::wstring& text)
{
    BOOL lossy = FALSE;
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                        &lossy);
    return !lossy;
}

// The state directory as the virtual unit, inside dfu-util.exe, takes it from the environment: in the system's code
// page. A directory below a user's profile named in other letters goes by its short name where the volume keeps
// short names; without one it cannot be taken, and the user is told so.
bool carried_state_dir(const fs::path& state, std::wstring& carried)
{
    carried = state.wstring();
    if (code_page_holds(carried))
        return true;
    std::wstring shorter(32768, L'\0');
    const DWORD n = GetShortPathNameW(state.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
    shorter.resize(n < shorter.size() ? n : 0);
    if (!shorter.empty() && code_page_holds(shorter)) {
        carried = shorter;
        return true;
    }
    complain(L"the virtual unit cannot take the state directory " + state.wstring() +
             L", whose name has letters outside this system's code page and no short name; name another in "
             L"VUNIT_STATE_DIR");
    return false;
}

// Runs the simulator's dfu-util.exe with the arguments and answers with its exit code. The child is ended with this
// program: it runs in a job of its own that ends with the last handle to it.
int run_dfu_util(const fs::path& program, const std::vector<std::wstring>& args)
{
    std::wstring line = command_line(program, args);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &process)) {
        complain(L"cannot start " + program.wstring());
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

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 5 && std::wstring(argv[1]) == hold_command)
        return hold_unit_here(argv[2], argv[3], std::wcstoull(argv[4], nullptr, 10));

    std::wstring word;
    bool fast = false;
    std::vector<std::wstring> rest;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--dfu-util-command") {
            if (i + 1 >= argc) {
                complain(L"--dfu-util-command needs a word");
                return usage;
            }
            word = argv[++i];
        } else if (arg == L"--fast-progress") {
            fast = true;
        } else {
            rest.push_back(arg);
        }
    }

    const fs::path self = own_directory();
    const fs::path configurations = self / L"configurations";
    // The build makes the configurations (there is no mkfirmware beside this program)
    if ((word == L"setup_prepared_config" || word == L"list_prepared_configs") && !is_plain_directory(configurations)) {
        complain(L"the configurations are missing from " + self.wstring() + L"; install the tool again");
        return failed;
    }
    // The banner and the names of the configurations need no units
    fs::path state;
    if (word != L"version" && word != L"list_prepared_configs" && !open_state_dir(state, configurations))
        return failed;

    if (word == L"setup_prepared_config") {
        if (rest.size() != 1) {
            complain(L"setup_prepared_config takes one configuration name");
            return usage;
        }
        const std::wstring& name = rest.front();
        const std::vector<std::wstring> names = configuration_names(configurations);
        if (name.empty() || name.front() == L'.' || name.find_first_of(L"/\\:") != std::wstring::npos ||
            std::find(names.begin(), names.end(), name) == names.end()) {
            std::wstring known;
            for (const std::wstring& n : names)
                known += L" " + n;
            complain(L"unknown configuration \"" + name + L"\"; known are:" + known);
            return unknown_configuration;
        }
        if (!load_configuration(state, configurations / name)) {
            complain(L"cannot load configuration \"" + name + L"\" into " + state.wstring());
            return failed;
        }
        return ok;
    }
    if (word == L"list_prepared_configs") {
        for (const std::wstring& name : configuration_names(configurations))
            std::wprintf(L"%ls\n", name.c_str());
        return ok;
    }
    static const wchar_t* const runs[] = {L"", L"version", L"list", L"upload_OTP", L"upload_FW", L"download_FW"};
    if (std::find(std::begin(runs), std::end(runs), word) == std::end(runs)) {
        complain(L"unknown dfu-util command \"" + word + L"\"");
        return usage;
    }
    if (word == L"version" && rest.empty())
        rest.push_back(L"-V");

    // Timing: --fast-progress makes every unit answer at once; without it the caller's VUNIT_TIMING holds if set,
    // then the state directory's "timing" file, then the times of the real part
    if (fast)
        SetEnvironmentVariableW(L"VUNIT_TIMING", L"fast");
    else if (environment(L"VUNIT_TIMING").empty() && (state.empty() || !is_there(state / L"timing")))
        SetEnvironmentVariableW(L"VUNIT_TIMING", L"realistic");
    std::wstring carried;
    if (!state.empty() && !carried_state_dir(state, carried))
        return failed;
    SetEnvironmentVariableW(L"VUNIT_STATE_DIR", state.empty() ? nullptr : carried.c_str());
    return run_dfu_util(self / L"dfu-util.exe", rest);
}
