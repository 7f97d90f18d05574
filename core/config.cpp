// Configuration file: key=value lines read into gCGIData.
#include "cgi.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kUntrustedConfig[] =
    "設定ファイル(cfg_file.cfg)はrootの所有で、所有者だけが書き込める"
    "ようにしてください。";

static const char kLinkedConfig[] =
    "設定ファイル(cfg_file.cfg)にほかの名前(ハードリンク)があってはいけません。";

[[noreturn]] static void RefuseConfig(const char *message = kUntrustedConfig)
{
    RaiseMessage(message);
}

static void ApplyConfigLine(std::string line)
{
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos)
        line.resize(cut);
    if (line.empty() || line[0] == '#')
        return;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return;
    gCGIData[line.substr(0, eq)] = line.substr(eq + 1);
}

bool ReadConfigFile(const char *path)
{
    // The file names the commands run as root: only a root-owned regular
    // file of the working directory that nobody else may write, and that
    // has no other name, is trusted.
    int fd = openat(gWorkDirFd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            RefuseConfig();
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        RefuseConfig();
    }
    if (st.st_nlink != 1) {
        close(fd);
        RefuseConfig(kLinkedConfig);
    }
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    char *buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&buffer, &capacity, file)) >= 0)
        ApplyConfigLine(std::string(buffer, static_cast<size_t>(length)));
    free(buffer);
    fclose(file);
    return true;
}
