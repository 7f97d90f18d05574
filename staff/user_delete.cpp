// Deletes the users ticked in the list, one userdel per NAME pair.
#include <cstdio>
#include <set>
#include <vector>

#include "cgi.h"
#include "staff.h"

static void PrintRow(const std::string &name, const char *outcome)
{
    printf("<TR BGCOLOR=\"#FFFFFF\"><TD>%s</TD><TD>%s</TD></TR>\n",
           EscapeHtmlValue(name).c_str(), outcome);
}

void DeleteUsers(const std::string &request)
{
    TurnLock turn;
    TakeStaffTurn(turn);
    const uint32_t uidBound = ReadUidBound();
    const std::string userdel = GetCGIValue("USERDEL");

    PrintPageHeader();
    printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n");
    printf("<CAPTION><B><FONT SIZE=\"+1\">ユーザーを削除しました。</FONT></B></CAPTION>\n");
    printf("<TR BGCOLOR=\"#D0D0FF\"><TH>ユーザー名</TH><TH>結果</TH></TR>\n");

    std::set<std::string> deleted;  // a second pair finds them gone already
    for (const CGIPair &pair : SplitCGIPairs(request)) {
        if (pair.name != "NAME")
            continue;
        const std::string &name = pair.value;
        if (!HasUserName(name) || IsProtectedUid(UserByName(name).uid, uidBound)) {
            PrintRow(name, "削除が禁止されているユーザーです");
            continue;
        }
        // userdel may end non-zero after removing the account, when it
        // could not remove the home.
        const int status = RunCommand({userdel, "-r", name});
        if (status == 0 || (status > 0 && deleted.count(name) == 0 && IsUserGone(name))) {
            deleted.insert(name);
            PrintRow(name, "削除しました。");
            WriteOperationLog(name);
        } else {
            PrintRow(name, "削除できませんでした");
        }
    }

    printf("</TABLE>\n");
    PrintPageFooter();
}
