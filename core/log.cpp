// Appends one line to the operation log quorvel.log.
#include "cgi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kLogFile[] = "quorvel.log";

bool AppendLogLine(const char *tag, const std::string &name)
{
    std::string line;
    if (tag != nullptr)
        line = std::string(tag) + "," + name + ",";
    line += GetCGIValue("REMOTE_ADDR") + "," + FormatCurrentTime() + "\n";

    int fd = open(kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                            O_NONBLOCK,
                  0640);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // One write, so that lines of concurrent requests never mix.
    ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
    return true;
}
