// The one dispatch of a request on its method and COMMAND.
#include "cgi.h"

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

void DispatchCommand(const CommandEntry *postTable, size_t postCount,
                     const CommandEntry *linkTable, size_t linkCount)
{
    const std::string command = GetCGIValue("COMMAND");
    bool found = GetCGIValue("REQUEST_METHOD") == "POST"
                     ? RunFromTable(postTable, postCount, command)
                     : RunFromTable(linkTable, linkCount, command);
    if (!found)
        throw ErrorCode::UnknownCommand;
}
