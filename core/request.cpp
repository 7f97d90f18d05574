// Request intake: reads the CGI request and fills gCGIData.
#include "cgi.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

std::map<std::string, std::string> gCGIData;
std::string gRequestData;
std::string gErrorMessage;

static const char *const kReservedNames[] = {
    "SORT",     "SYSTEMUID", "SYSTEMGID", "DEF_DIR",  "SHELL1",
    "SHELL2",   "SHELL3",    "SHELL4",    "SHELL5",   "USERADD",
    "USERMOD",  "USERDEL",   "GROUPADD",  "GROUPDEL", "OPTION",
    "DOMAIN",   "REQUEST_METHOD", "REMOTE_ADDR",
};

static int32_t ClampToInt32(long value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t ReadDecimal(const std::string &text)
{
    return ClampToInt32(strtol(text.c_str(), nullptr, 10));
}

std::string ReadPostData()
{
    const char *length = getenv("CONTENT_LENGTH");
    if (length == nullptr)
        throw ErrorCode::NoRequestData;
    int32_t wanted = ClampToInt32(strtol(length, nullptr, 0));
    if (wanted <= 0)
        throw ErrorCode::NoRequestData;

    // Grow with what arrives; the announced length is only an upper bound.
    std::string body;
    try {
        char chunk[65536];
        size_t left = static_cast<size_t>(wanted);
        while (left > 0) {
            ssize_t got = read(STDIN_FILENO, chunk,
                               left < sizeof chunk ? left : sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            body.append(chunk, static_cast<size_t>(got));
            left -= static_cast<size_t>(got);
        }
    } catch (const std::bad_alloc &) {
        throw ErrorCode::NoRequestData;
    }
    return body;
}

std::string ReadQueryString()
{
    const char *query = getenv("QUERY_STRING");
    if (query == nullptr)
        throw ErrorCode::NoRequestData;
    if (*query == '\0')
        return "COMMAND=DEFAULT";
    return query;
}

std::string ReadCGIRequest()
{
    const char *method = getenv("REQUEST_METHOD");
    if (method == nullptr)
        throw ErrorCode::NotCgi;

    std::string raw;
    if (strcmp(method, "POST") == 0)
        raw = ReadPostData();
    else if (strcmp(method, "GET") == 0)
        raw = ReadQueryString();

    gCGIData.clear();
    const char *addr = getenv("REMOTE_ADDR");
    gCGIData["REMOTE_ADDR"] = addr ? addr : "";
    gCGIData["REQUEST_METHOD"] = method;
    return raw;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void URLDecode(std::string &text)
{
    size_t in = 0, out = 0;
    const size_t size = text.size();
    while (in < size && text[in] != '\0') {
        char c = text[in];
        if (c == '%' && in + 2 < size &&
            HexValue(text[in + 1]) >= 0 && HexValue(text[in + 2]) >= 0) {
            text[out++] = static_cast<char>(HexValue(text[in + 1]) * 16 +
                                            HexValue(text[in + 2]));
            in += 3;
        } else {
            text[out++] = (c == '+') ? ' ' : c;
            in++;
        }
    }
    text.resize(out);
    size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
}

std::vector<CGIPair> SplitCGIPairs(const std::string &raw)
{
    std::vector<CGIPair> pairs;
    const std::string text = raw.substr(0, raw.find('\0'));
    size_t pos = 0;
    if (text.empty())
        return pairs;
    for (;;) {
        size_t eq = text.find('=', pos);
        if (eq == std::string::npos) {
            CGIPair pair{text.substr(pos), "", false};
            URLDecode(pair.name);
            pairs.push_back(pair);
            return pairs;
        }
        size_t amp = text.find('&', eq + 1);
        size_t end = (amp == std::string::npos) ? text.size() : amp;
        CGIPair pair{text.substr(pos, eq - pos),
                     text.substr(eq + 1, end - eq - 1), true};
        URLDecode(pair.name);
        URLDecode(pair.value);
        pairs.push_back(pair);
        if (amp == std::string::npos)
            return pairs;
        pos = amp + 1;
        if (pos == text.size())
            return pairs;
    }
}

bool IsReservedName(const std::string &name)
{
    for (const char *reserved : kReservedNames)
        if (name == reserved)
            return true;
    return false;
}

void ParseCGIData(const std::string &raw)
{
    for (const CGIPair &pair : SplitCGIPairs(raw))
        if (!IsReservedName(pair.name))
            gCGIData[pair.name] = pair.value;
}

std::string GetCGIValue(const std::string &name)
{
    auto it = gCGIData.find(name);
    return it == gCGIData.end() ? std::string() : it->second;
}

bool HasCGIValue(const std::string &name)
{
    return gCGIData.count(name) != 0;
}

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
    gRequestData.clear();
    gRequestData = ReadCGIRequest();
    ParseCGIData(gRequestData);
    ReadConfigFile("cfg_file.cfg");
}
