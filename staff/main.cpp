// Entry point of the staff program: start-up, user order and dispatch.
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "cgi.h"
#include "staff.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

bool CompareUserByName(const UserRecord &a, const UserRecord &b)
{
    return a.name < b.name;  // byte-wise, as unsigned values
}

bool CompareUserByUid(const UserRecord &a, const UserRecord &b)
{
    return a.uid < b.uid;
}

void SortUserList()
{
    const std::string sort = GetCGIValue("SORT");
    if (sort == "SORT_BY_NAME")
        std::stable_sort(gUserList.begin(), gUserList.end(), CompareUserByName);
    if (sort == "SORT_BY_UID")
        std::stable_sort(gUserList.begin(), gUserList.end(), CompareUserByUid);
}

struct CommandEntry {
    const char *command;
    void (*run)();
};

static const CommandEntry kPostCommands[] = {
    {"WILLBEDEL", [] { DeleteUsers(gRequestData); }},
    {"WILLBEADD", AddUser},
    {"WILLBEMOD", PrintUserModifyForm},
    {"TOBEMOD", ModifyUser},
    {"GP_WILLBEADD", AddGroup},
    {"GP_WILLBEDEL", [] { DeleteGroups(gRequestData); }},
    {"DEFAULT", [] { PrintUserList(ListMode::View); }},
};

static const CommandEntry kLinkCommands[] = {
    {"VIEW", [] { PrintUserList(ListMode::View); }},
    {"ADD", PrintUserAddForm},
    {"MOD", [] { PrintUserList(ListMode::Modify); }},
    {"DEL", [] { PrintUserList(ListMode::Delete); }},
    {"GVIEW", [] { PrintGroupList(ListMode::View); }},
    {"GADD", PrintGroupAddForm},
    {"GDEL", [] { PrintGroupList(ListMode::Delete); }},
    {"DEFAULT", [] { PrintUserList(ListMode::View); }},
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

void DispatchStaffRequest()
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
        LoadUserCache();
        SortUserList();
        LoadGroupCache();
        DispatchStaffRequest();
    } catch (ErrorCode code) {
        PrintErrorPage(code, true);
    }
    fflush(stdout);
    gRequestData.clear();
    return 0;
}
