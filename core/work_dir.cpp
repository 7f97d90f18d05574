// The working directory: the one directory whose files the programs trust.
#include "cgi.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int gWorkDirFd = -1;

static const char kUntrustedDirectory[] =
    "作業ディレクトリはrootの所有で、所有者だけが書き込めるようにしてください。";

void OpenWorkDirectory()
{
    CloseWorkDirectory();
    // Whoever may write the directory may rename any file into it: only
    // a root-owned directory that nobody else may write is trusted, and
    // its files are opened through this descriptor, never by path.
    int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    const char *reason = nullptr;
    if (fd < 0 || fstat(fd, &st) != 0)
        reason = strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        reason = "not a directory";
    else if (st.st_uid != 0)
        reason = "not owned by root";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        reason = "writable by group or others";
    if (reason != nullptr) {
        if (fd >= 0)
            close(fd);
        RefuseStartUp("working directory", reason, kUntrustedDirectory);
    }
    gWorkDirFd = fd;
}

void CloseWorkDirectory()
{
    if (gWorkDirFd >= 0)
        close(gWorkDirFd);
    gWorkDirFd = -1;
}
