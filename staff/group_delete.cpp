// Deletion of the groups ticked in the group deletion list.
#include "cgi.h"
#include "staff.h"

// Read afresh: a name gone since start-up is refused like one never there.
static bool MayDeleteGroup(const std::string &name)
{
    uint32_t gid = 0;
    return LookUpGroup(name, gid) == Fresh::Found && !IsProtectedGid(gid, ReadGidBound());
}

static std::vector<std::string> GroupdelCommand(const std::string &name, bool &, std::string &)
{
    return {GetCGIValue("GROUPDEL"), name};
}

void DeleteGroups(const std::string &request)
{
    static const DeletionKind kGroups = {
        "GNAME",
        "<TABLE BORDER BGCOLOR=\"#FFFFFF\" WIDTH=\"300\">\n",
        "<CAPTION><B><FONT SIZE=\"+1\">グループを削除しました。</FONT></B></CAPTION>\n",
        "<TR BGCOLOR=\"#D0D0FF\"><TH>グループ名</TH><TH>結果</TH></TR>\n",
        "削除が禁止されているグループです。",
        "削除しました。",
        nullptr,
        "削除できませんでした。",
        "グループ名",
        MayDeleteGroup,
        GroupdelCommand,
        IsGroupGone,
    };
    DeleteNamed(request, kGroups);
}
