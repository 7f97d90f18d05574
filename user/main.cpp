// Entry point of the self-service program (not built yet).
#include <unistd.h>

#include "cgi.h"

const char kVersionString[] = "quorvel ver.1.5 user version ";
const char kCgiName[] = "quorvel2.cgi";

int main()
{
    try {
        RunStartUp();
        if (setuid(0) != 0)
            throw ErrorCode::NoRoot;
        throw ErrorCode::UnknownCommand;
    } catch (ErrorCode code) {
        PrintErrorPage(code, false);
    }
    fflush(stdout);
    gRequestData.clear();
    return 0;
}
