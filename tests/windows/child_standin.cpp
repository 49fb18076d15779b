// Stands in for dfu-util in the Windows tests: a console program that prints as dfu-util.exe prints (its standard
// output in text mode, every line end a carriage return and a line feed) and that can start a child of its own.
//   child_standin cat FILE          prints FILE's bytes, line ends as the C runtime writes them, and exits 0
//   child_standin exit CODE         exits with CODE
//   child_standin pwd               prints its current directory in UTF-8 and exits 0
//   child_standin tree PIDFILE      starts a copy of itself that waits for ever, writes "<own pid> <child's pid>"
//                                   into PIDFILE, and waits for ever
//   child_standin wait              waits for ever
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int cat(const char* path)
{
    std::FILE* in = std::fopen(path, "rb");
    if (!in)
        return 2;
    int c;
    while ((c = std::fgetc(in)) != EOF)
        std::fputc(c, stdout);
    std::fclose(in);
    std::fflush(stdout);
    return 0;
}

int tree(const char* pidfile)
{
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" wait";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
        return 3;
    // Written whole under another name first: the test reads the file as soon as it exists
    const std::string partial = std::string(pidfile) + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (!out)
        return 4;
    std::fprintf(out, "%lu %lu\n", ::GetCurrentProcessId(), child.dwProcessId);
    std::fclose(out);
    if (!::MoveFileA(partial.c_str(), pidfile))
        return 5;
    std::printf("started\n");
    std::fflush(stdout);
    ::Sleep(INFINITE);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "cat") == 0)
        return cat(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "exit") == 0)
        return std::atoi(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "pwd") == 0) {
        wchar_t directory[MAX_PATH];
        const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, directory);
        char utf8[4 * MAX_PATH];
        const int size =
            ::WideCharToMultiByte(CP_UTF8, 0, directory, static_cast<int>(n), utf8, sizeof utf8, nullptr, nullptr);
        std::fwrite(utf8, 1, static_cast<size_t>(size > 0 ? size : 0), stdout);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "tree") == 0)
        return tree(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
        ::Sleep(INFINITE);
        return 0;
    }
    std::fprintf(stderr, "usage: child_standin cat FILE | exit CODE | pwd | tree PIDFILE | wait\n");
    return 64;
}
