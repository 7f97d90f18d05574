// The staff program's lines of quorvel.log.
#include "cgi.h"
#include "staff.h"

bool WriteOperationLog(const std::string &name)
{
    static const struct {
        const char *command;
        const char *tag;
    } kTags[] = {
        {"WILLBEADD", "ADD"},     {"TOBEMOD", "MOD"},
        {"WILLBEDEL", "DEL"},     {"GP_WILLBEADD", "GADD"},
        {"GP_WILLBEDEL", "GDEL"},
    };
    // Each COMMAND maps to one tag. A command outside the table leaves tag null, and it is passed
    // to AppendLogLine as it is.
    const std::string command = GetCGIValue("COMMAND");
    const char *tag = nullptr;
    for (const auto &entry : kTags)
        if (command == entry.command)
            tag = entry.tag;
    return AppendLogLine(tag, name);
}
