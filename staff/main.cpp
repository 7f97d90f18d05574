// Entry point of the staff program: start-up, user order and dispatch.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <unistd.h>

#include "cgi.h"
#include "staff.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

bool CompareUserByName(const UserRecord &a, const UserRecord &b)
{
    return Text(a.name) < Text(b.name);  // byte-wise, as unsigned values
}

bool CompareUserByUid(const UserRecord &a, const UserRecord &b)
{
    return a.uid < b.uid;
}

// Each value is tested separately. Any other SORT value, or none, leaves the list in the order it
// was loaded.
void SortUserList()
{
    const std::string sort = GetCGIValue("SORT");
    if (sort == "SORT_BY_NAME")
        SortUserListByName();
    if (sort == "SORT_BY_UID")
        SortUserListByUid();
}

// Deletions are given the whole request rather than single values, because every ticked name
// arrives under the same field name and DeleteNamed walks all the pairs.
static const CommandEntry kPostCommands[] = {
    {"WILLBEDEL", [] { DeleteUsers(gRequestData); }},
    {"WILLBEADD", AddUser},
    {"WILLBEMOD", PrintUserModifyForm},
    {"TOBEMOD", ModifyUser},
    {"GP_WILLBEADD", AddGroup},
    {"GP_WILLBEDEL", [] { DeleteGroups(gRequestData); }},
    {"DEFAULT", [] { PrintUserList(ListMode::View); }},
};

// These entries are used when no form was posted. Both tables end with DEFAULT, which shows the
// plain user list.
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

void DispatchStaffRequest()
{
    DispatchCommand(kPostCommands, std::size(kPostCommands), kLinkCommands,
                    std::size(kLinkCommands));
}

void ServeStaffRequest()
{
    // The user cache is loaded and sorted before the group cache and the dispatch, so every page
    // built below sees the chosen order.
    LoadUserCache();
    SortUserList();
    LoadGroupCache();
    DispatchStaffRequest();
}

int main()
{
    ServeRequest(ServeStaffRequest, true);
    ExitAfterPage();
}
