// The working directory of a tool in miniature for the Windows tests: made before main as the tool makes it, dfu-util
// and its libusb extracted into it, then checked whenever the test asks, as the tool checks it before each run.
//   working_directory_host        prints "path <directory>", then for each line "check" on standard input prints
//                                 "intact 1" or "intact 0"; ends at the end of its input, removing what it may
#include "workdir/files.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    if (!Files::extract_resources({Files::dfu_util_executable, Files::libusb_library}))
        return 1;
    std::printf("path %s\n", qPrintable(QDir::toNativeSeparators(Files::external_dir.path())));
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "check", 5) == 0) {
            std::printf("intact %d\n", Files::working_directory_is_intact() ? 1 : 0);
            std::fflush(stdout);
        }
    }
    return 0;
}
