// The one dispatch of a request on its method and COMMAND.
#include "cgi.h"

#include <cstdlib>
#include <strings.h>

static bool RunFromTable(const CommandEntry *table, size_t count,
                         const std::string &command)
{
    for (size_t i = 0; i < count; i++) {
        if (command == table[i].command) {
            table[i].run();
            return true;
        }
    }
    return false;
}

// True when origin is "http://" or "https://" followed by exactly host,
// in any case.
static bool IsSameHostOrigin(const std::string &origin, const std::string &host)
{
    if (host.empty())
        return false;
    for (const char *scheme : {"http://", "https://"}) {
        const std::string expected = scheme + host;
        if (strcasecmp(origin.c_str(), expected.c_str()) == 0)
            return true;
    }
    return false;
}

// The scheme and host part of a referer: all up to the first "/", "?" or
// "#" after the "//".
static std::string RefererOrigin(const std::string &referer)
{
    size_t slashes = referer.find("://");
    if (slashes == std::string::npos)
        return "";
    size_t end = referer.find_first_of("/?#", slashes + 3);
    return referer.substr(0, end);
}

// A browser names the page a POST comes from in Origin, or failing that
// in Referer; a request with neither is taken as sent by hand.
static bool IsCrossSitePost()
{
    const char *hostValue = getenv("HTTP_HOST");
    const std::string host = hostValue ? hostValue : "";
    if (const char *origin = getenv("HTTP_ORIGIN"))
        return !IsSameHostOrigin(origin, host);
    if (const char *referer = getenv("HTTP_REFERER"))
        return !IsSameHostOrigin(RefererOrigin(referer), host);
    return false;
}

void DispatchCommand(const CommandEntry *postTable, size_t postCount,
                     const CommandEntry *linkTable, size_t linkCount)
{
    const std::string command = GetCGIValue("COMMAND");
    const bool post = GetCGIValue("REQUEST_METHOD") == "POST";
    if (post && IsCrossSitePost()) {
        RaiseMessage("他のサイトから送られた要求は受け付けません。");
    }
    bool found = post ? RunFromTable(postTable, postCount, command)
                      : RunFromTable(linkTable, linkCount, command);
    if (!found)
        throw ErrorCode::UnknownCommand;
}
