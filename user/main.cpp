// Entry point of the self-service program: start-up and dispatch.
#include <cstdio>
#include <iterator>
#include <new>
#include <unistd.h>

#include "cgi.h"
#include "user.h"

const char kVersionString[] = "quorvel ver.1.5 user version ";
const char kCgiName[] = "quorvel2.cgi";

static void PrintStartPage()
{
    PrintMessagePage("<CENTER>\n<IMG SRC=\"logo.gif\">\n</CENTER>\n", false);
}

// The forms post their hidden COMMAND field as "PASSWD" or "FORWARD", so these names must match
// those in PrintPasswdForm and PrintForwardForm and in WriteUserLog's tags. Both commands
// authenticate before changing anything.
static const CommandEntry kPostCommands[] = {
    {"PASSWD", ChangePasswd},
    {"FORWARD", SetForward},
    {"DEFAULT", PrintStartPage},
};

// The menu links only show forms, so nothing here needs the account's turn or a password.
static const CommandEntry kLinkCommands[] = {
    {"PASS_FRM", PrintPasswdForm},
    {"FRD_FRM", PrintForwardForm},
    {"DEFAULT", PrintStartPage},
};

static void DispatchUserRequest()
{
    DispatchCommand(kPostCommands, std::size(kPostCommands), kLinkCommands,
                    std::size(kLinkCommands));
}

int main()
{
    ServeRequest(DispatchUserRequest, false);
    return 0;
}
