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
static bool ReportLostLine(const std::string &line, const char *reason)
{
    HoldStderrText(std::string(kLogFile) + ": " + reason + ": line not logged: " + line);
    return false;
}

bool AppendLogLine(const char *tag, const std::string &name)
{
    NoteChangeMade();
    std::string line;
    if (tag != nullptr)
        line = std::string(tag) + "," + name + ",";
    line += SanitizeLogField(GetCGIValue("REMOTE_ADDR")) + "," + FormatCurrentTime() + "\n";

    int fd = openat(gWorkDirFd, kLogFile,
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    0640);
    if (fd < 0)
        return ReportLostLine(line, strerror(errno));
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
        return ReportLostLine(line, refused);
    }
    // One write, so that lines of concurrent requests never mix.
    ssize_t written = write(fd, line.data(), line.size());
    int error = errno;
    close(fd);
    if (written < 0)
        return ReportLostLine(line, strerror(error));
    if (static_cast<size_t>(written) != line.size())
        return ReportLostLine(line, "short write");
    return true;
}
