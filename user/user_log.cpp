// The self-service program's lines of quorvel.log.
#include "cgi.h"
#include "user.h"

bool WriteUserLog(std::string name)
{
    const std::string command = GetCGIValue("COMMAND");
    const char *tag = nullptr;
    if (command == "PASSWD")
        tag = "CPAS";
    if (command == "FORWARD")
        tag = "FORD";
    // A COMMAND other than the two leaves tag null, and it is passed to AppendLogLine as such.
    return AppendLogLine(tag, name);
}
