// An entry point for the core's dumps and the CheckStr script, run on the
// CGI path by the tests: RUN picks the function, TEXT is its argument.
#include <cstdio>

#include "cgi.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

static void RunDump(const std::string &run, const std::string &text)
{
    if (run == "PRINT")
        DebugPrint(text.c_str());
    if (run == "PRINT_STRING")
        DebugPrint(text);
    if (run == "CHARS")
        DebugDumpChars(text.c_str());
    if (run == "CGIDATA")
        DebugDumpCGIData();
}

int main()
{
    try {
        RunStartUp();
        const std::string run = GetCGIValue("RUN");
        if (run == "CHECKSTR") {
            PrintCheckStrScript();
        } else {
            RunDump(run, GetCGIValue("TEXT"));
            printf("returned from the dump\n");
        }
    } catch (ErrorCode code) {
        PrintErrorPage(code, true);
    }
    fflush(stdout);
    gRequestData.clear();
    return 0;
}
