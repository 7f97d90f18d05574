// Appends one line to the operation log quorvel.log.
#include "cgi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kLogFile[] = "quorvel.log";

std::string SanitizeLogField(std::string text)
{
    for (char &c : text) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '%' ||
                    c == '-' || c == '_';
        if (!kept)
            c = '?';
    }
    return text;
}

// A line that did not reach the log goes to the web server's error log,
// once the request is done.
static bool ReportLostLine(const char *tag, const std::string &name, const std::string &line,
                           const char *reason)
{
    // The name shown as the address is: it ends no line of stderr.
    std::string shown = line;
    if (tag != nullptr)
        shown = std::string(tag) + "," + SanitizeLogField(name) +
                line.substr(std::string(tag).size() + 1 + name.size());
    HoldStderrText(std::string(kLogFile) + ": " + reason + ": line not logged: " + shown);
    return false;
}

// The log as it stands, or a new one that is root's, in the group of
// the installed program (readable by the web server), mode 0640
// whatever the caller's mask; nobody's existing file is changed.
static int OpenLogFile()
{
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    for (int tries = 0; tries < 3; tries++) {
        int fd = openat(gWorkDirFd, kLogFile, flags);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = openat(gWorkDirFd, kLogFile, flags | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return fd;
        struct stat st;
        if (fchown(fd, 0, gProgramGroup) != 0 || WhyNotRootsAlone(fd, S_IFREG, st, 0640)) {
            const int error = errno;
            close(fd);
            unlinkat(gWorkDirFd, kLogFile, 0);  // ours, made just now
            errno = error;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

bool AppendLogLine(const char *tag, const std::string &name)
{
    NoteChangeMade();
    std::string line;
    if (tag != nullptr)
        line = std::string(tag) + "," + name + ",";
    line += SanitizeLogField(GetCGIValue("REMOTE_ADDR")) + "," + FormatCurrentTime() + "\n";

    int fd = OpenLogFile();
    if (fd < 0)
        return ReportLostLine(tag, name, line, strerror(errno));
    struct stat st;
    const char *refused = nullptr;
    if (fstat(fd, &st) != 0)
        refused = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        refused = "not a regular file";
    else if (st.st_nlink != 1)
        refused = "has other names (hard links)";
    if (refused != nullptr) {
        close(fd);
        return ReportLostLine(tag, name, line, refused);
    }
    // One write, so that lines of concurrent requests never mix.
    ssize_t written = write(fd, line.data(), line.size());
    int error = errno;
    close(fd);
    if (written < 0)
        return ReportLostLine(tag, name, line, strerror(error));
    if (static_cast<size_t>(written) != line.size())
        return ReportLostLine(tag, name, line, "short write");
    return true;
}
