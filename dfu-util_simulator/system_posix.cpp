#include "system.h"

#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim {

namespace {

// The name the program was started by, for a system without /proc
std::string called_as;

bool lstat_of(const fs::path& path, struct stat& info)
{
    return ::lstat(path.c_str(), &info) == 0;
}

// Returns only when the program cannot be started
void exec(const fs::path& program, const std::vector<std::string>& args)
{
    std::vector<std::string> line{program.string()};
    line.insert(line.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : line)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
}

} // namespace

fs::path own_program()
{
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error)
        return exe;
    return fs::absolute(called_as, error);
}

std::optional<std::string> environment(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

void set_environment(const std::string& name, const std::string& value)
{
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment(const std::string& name)
{
    ::unsetenv(name.c_str());
}

void complain(const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", SIMULATOR_NAME, text.c_str());
    std::fflush(stderr);
}

void print_line(const std::string& text)
{
    std::printf("%s\n", text.c_str());
}

bool is_there(const fs::path& path)
{
    struct stat info;
    return lstat_of(path, info);
}

bool is_link(const fs::path& path)
{
    struct stat info;
    return lstat_of(path, info) && S_ISLNK(info.st_mode);
}

bool is_own_directory(const fs::path& path)
{
    struct stat info;
    return lstat_of(path, info) && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

bool is_plain_file(const fs::path& path)
{
    struct stat info;
    return lstat_of(path, info) && S_ISREG(info.st_mode);
}

long process_id()
{
    return static_cast<long>(::getpid());
}

fs::path default_state_dir()
{
    const fs::path runtime = fs::u8path(environment("XDG_RUNTIME_DIR").value_or("/tmp"));
    return runtime / ("quorvel-simulator-" + std::to_string(::geteuid()));
}

// Mode 700 whatever the umask
bool make_private_directory(const fs::path& path)
{
    return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 0700) == 0;
}

std::string why_not_private(const fs::path& path)
{
    struct stat info;
    if (!lstat_of(path, info))
        return "is not a directory; remove it";
    if (S_ISLNK(info.st_mode))
        return "is a symbolic link, not a directory of your own; remove it";
    if (!S_ISDIR(info.st_mode))
        return "is not a directory; remove it";
    if (info.st_uid != ::geteuid())
        return "belongs to another user; remove it";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        std::ostringstream mode;
        mode << std::oct << (info.st_mode & 07777);
        return "can be written by other users (mode " + mode.str() + "); make it private (chmod 700)";
    }
    return {};
}

const bool held_directory_can_move = true;

// The lock is flock's, as the virtual unit takes it, on a descriptor that is never closed
bool lock_for_good(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// The token is the descriptor of a pipe's end, on which the holder writes one byte once it holds the unit. The
// holder stays in the caller's process group, as any child of the simulator's, so that a tool that ends the
// simulator's tree ends it too.
bool start_holder(const std::vector<std::string>& args)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return false;
    const fs::path program = own_program();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int nothing = ::open("/dev/null", O_RDWR);
        for (int stream = 0; stream < 3; ++stream)
            ::dup2(nothing, stream);
        ::fcntl(ready[1], F_SETFD, 0);
        std::vector<std::string> with_token = args;
        with_token.push_back(std::to_string(ready[1]));
        exec(program, with_token);
        ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t got;
    do
        got = ::read(ready[0], &byte, 1);
    while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    return pid > 0 && got == 1;
}

void holder_is_ready(const std::string& token)
{
    const int fd = std::atoi(token.c_str());
    const char byte = 1;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

void put_unit_library_first(const fs::path& directory)
{
    std::string path = directory.string();
    if (const std::optional<std::string> before = environment("LD_LIBRARY_PATH"))
        path += ":" + *before;
    set_environment("LD_LIBRARY_PATH", path);
}

std::optional<std::string> state_dir_for_dfu_util(const fs::path& state)
{
    return state.string();
}

int run_dfu_util(const fs::path& program, const std::vector<std::string>& args)
{
    std::fflush(nullptr);
    exec(program, args);
    complain("cannot start " + program.string() + ": " + std::strerror(errno));
    return failed;
}

} // namespace sim

int main(int argc, char** argv)
{
    if (argc < 1)
        return sim::usage;
    sim::called_as = argv[0];
    return sim::run({argv + 1, argv + argc});
}
