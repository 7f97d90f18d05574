// Deletion of the groups ticked in the group deletion list.
#include <cstdio>
#include <set>
#include <string>

#include "cgi.h"
#include "staff.h"

// One result row: the escaped name and its outcome.
static void PrintRow(const std::string &shown, const char *outcome)
{
    printf("<TR BGCOLOR=\"#FFFFFF\"><TD>%s</TD><TD>%s</TD></TR>\n", shown.c_str(), outcome);
}

void DeleteGroups(const std::string &request)
{
    TurnLock turn;
    TakeStaffTurn(turn);
    const uint32_t bound = ReadGidBound();
    const std::string groupdel = GetCGIValue("GROUPDEL");

    PrintPageHeader();
    printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\" WIDTH=\"300\">\n");
    printf("<CAPTION><B><FONT SIZE=\"+1\">グループを削除しました。</FONT></B></CAPTION>\n");
    printf("<TR BGCOLOR=\"#D0D0FF\"><TH>グループ名</TH><TH>結果</TH></TR>\n");

    std::set<std::string> deleted;  // a second pair finds them gone already
    for (const CGIPair &pair : SplitCGIPairs(request)) {
        if (pair.name != "GNAME")
            continue;
        const std::string &name = pair.value;
        const std::string shown = EscapeHtmlValue(name);
        // A name the cache lacks reads as gid 0 and is never deleted.
        const uint32_t gid = GroupByName(name).gid;
        if (IsProtectedGid(gid, bound)) {
            PrintRow(shown, "削除が禁止されているグループです。");
            continue;
        }
        // A non-zero status may still follow a removal.
        const int status = RunCommand({groupdel, name});
        if (status == 0 || (status > 0 && deleted.count(name) == 0 && IsGroupGone(name))) {
            deleted.insert(name);
            PrintRow(shown, "削除しました。");
            WriteOperationLog(name);
        } else {
            PrintRow(shown, "削除できませんでした。");
        }
    }

    printf("</TABLE>\n");
    PrintPageFooter();
}
