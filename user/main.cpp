// Entry point of the self-service program: start-up and dispatch.
#include <cstdio>
#include <unistd.h>

#include "cgi.h"
#include "user.h"

const char kVersionString[] = "quorvel ver.1.5 user version ";
const char kCgiName[] = "quorvel2.cgi";

static void PrintStartPage()
{
    PrintMessagePage("<CENTER>\n<IMG SRC=\"logo.gif\">\n</CENTER>\n", false);
}

struct CommandEntry {
    const char *command;
    void (*run)();
};

static const CommandEntry kPostCommands[] = {
    {"PASSWD", ChangePasswd},
    {"FORWARD", SetForward},
    {"DEFAULT", PrintStartPage},
};

static const CommandEntry kLinkCommands[] = {
    {"PASS_FRM", PrintPasswdForm},
    {"FRD_FRM", PrintForwardForm},
    {"DEFAULT", PrintStartPage},
};

template <size_t N>
static bool RunFromTable(const CommandEntry (&table)[N], const std::string &command)
{
    for (const CommandEntry &entry : table) {
        if (command == entry.command) {
            entry.run();
            return true;
        }
    }
    return false;
}

static void DispatchUserRequest()
{
    const std::string command = GetCGIValue("COMMAND");
    bool found = GetCGIValue("REQUEST_METHOD") == "POST"
                     ? RunFromTable(kPostCommands, command)
                     : RunFromTable(kLinkCommands, command);
    if (!found)
        throw ErrorCode::UnknownCommand;
}

int main()
{
    try {
        RunStartUp();
        if (setuid(0) != 0)
            throw ErrorCode::NoRoot;
        DispatchUserRequest();
    } catch (ErrorCode code) {
        PrintErrorPage(code, false);
    }
    fflush(stdout);
    gRequestData.clear();
    return 0;
}
