// The start of both programs: what they check of their caller before
// they read the request, and the frame around a request.
#include "cgi.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <unistd.h>

// Descriptors 0 to 2 that the caller left closed are opened on
// /dev/null, so that no file opened later takes their place.
static void OpenStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void RunStartUp()
{
    OpenStandardDescriptors();
    static char outputBuffer[65536];
    setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    OpenWorkDirectory();
    gRequestData.clear();
    gRequestData = ReadCGIRequest();
    ParseCGIData(gRequestData);
    ReadConfigFile("cfg_file.cfg");
}

void ServeRequest(void (*serve)(), bool staffCodes)
{
    try {
        RunStartUp();
        if (setuid(0) != 0)
            throw ErrorCode::NoRoot;
        serve();
    } catch (ErrorCode code) {
        PrintErrorPage(code, staffCodes);
    } catch (const std::bad_alloc &) {
        PrintNoRequestDataPage();
    }
    fflush(stdout);
    gRequestData.clear();
}
