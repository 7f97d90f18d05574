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
    const char *reason = fd < 0 ? strerror(errno) : WhyNotRootsAlone(fd, S_IFDIR, st);
    if (reason != nullptr) {
        if (fd >= 0)
            close(fd);
        RefuseStartUp("working directory", reason, kUntrustedDirectory);
    }
    gWorkDirFd = fd;
}

const char *WhyNotRootsAlone(int fd, mode_t type, struct stat &st, mode_t mendTo)
{
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    if ((st.st_mode & S_IFMT) != type)
        return type == S_IFDIR ? "not a directory" : "not a regular file";
    if (st.st_uid != 0)
        return "not owned by root";
    if (mendTo != 0) {
        if ((st.st_mode & 07777) != mendTo) {
            if (fchmod(fd, mendTo) != 0)
                return strerror(errno);
            st.st_mode = (st.st_mode & S_IFMT) | mendTo;
        }
        return nullptr;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by group or others";
    return nullptr;
}

void CloseWorkDirectory()
{
    if (gWorkDirFd >= 0)
        close(gWorkDirFd);
    gWorkDirFd = -1;
}
