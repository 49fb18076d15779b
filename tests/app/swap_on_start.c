/* Preloaded into the programs a test's tool starts. In a dfu-util that writes the image (-D) or reads the whole of it
 * back (-U ...uploaded_FW.bin), it puts another directory in place of the one dfu-util was started from before
 * dfu-util looks at any of its files: what someone who may rename entries beside the working directory could do at
 * the worst moment. After a write the first directory is put back as dfu-util ends, so that the tool's check before
 * its next run finds it in place; after a read-back the other one stays, for the comparison that follows.
 *   QUORVEL_SWAP_ON    "download", "verify" or both, comma-separated
 *   QUORVEL_SWAP_WITH  the directory put in place
 *   QUORVEL_SWAP_LOG   a file that gets one line per swap
 * Everything else it is loaded into it leaves alone. */
#define _GNU_SOURCE
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char working[PATH_MAX];
static char aside[PATH_MAX + 16];
static char with[PATH_MAX];
static int swap_back_at_end;

static void note(const char* what)
{
    const char* log = getenv("QUORVEL_SWAP_LOG");
    FILE* file = log ? fopen(log, "a") : NULL;
    if (file) {
        fprintf(file, "%s %s\n", what, working);
        fclose(file);
    }
}

static const char* run_kind(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-D") == 0)
            return "download";
        if (strcmp(argv[i], "-U") == 0 && i + 1 < argc) {
            const size_t length = strlen(argv[i + 1]);
            const char* name = "/uploaded_FW.bin";
            if (length >= strlen(name) && strcmp(argv[i + 1] + length - strlen(name), name) == 0)
                return "verify";
        }
    }
    return NULL;
}

__attribute__((constructor)) static void swap_in(int argc, char** argv, char** envp)
{
    (void)envp;
    const char* on = getenv("QUORVEL_SWAP_ON");
    const char* replacement = getenv("QUORVEL_SWAP_WITH");
    char executable[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (!on || !replacement || length <= 0)
        return;
    executable[length] = '\0';
    char* slash = strrchr(executable, '/');
    if (!slash || strcmp(slash + 1, "dfu-util") != 0)
        return;
    const char* kind = run_kind(argc, argv);
    if (!kind || !strstr(on, kind))
        return;
    *slash = '\0';
    snprintf(working, sizeof working, "%s", executable);
    snprintf(aside, sizeof aside, "%s.aside", working);
    snprintf(with, sizeof with, "%s", replacement);
    if (rename(working, aside) != 0) {
        working[0] = '\0';
        return;
    }
    if (rename(with, working) != 0) {
        rename(aside, working);
        working[0] = '\0';
        return;
    }
    swap_back_at_end = strcmp(kind, "download") == 0;
    note(kind);
}

__attribute__((destructor)) static void swap_back(void)
{
    if (working[0] == '\0' || !swap_back_at_end)
        return;
    if (rename(working, with) == 0 && rename(aside, working) == 0)
        note("back");
}
