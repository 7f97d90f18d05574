// Deletion of the groups ticked in the group deletion list.
#include <cstdio>
#include <string>

#include "cgi.h"
#include "staff.h"

void DeleteGroups(const std::string &request)
{
    const uint32_t bound = ReadGidBound();
    const std::string groupdel = GetCGIValue("GROUPDEL");

    PrintPageHeader();
    printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\" WIDTH=\"300\">\n");
    printf("<CAPTION><B><FONT SIZE=\"+1\">グループを削除しました。</FONT></B></CAPTION>\n");
    printf("<TR BGCOLOR=\"#D0D0FF\"><TH>グループ名</TH><TH>結果</TH></TR>\n");

    for (const CGIPair &pair : SplitCGIPairs(request)) {
        if (pair.name != "GNAME")
            continue;
        const std::string &name = pair.value;
        const std::string shown = EscapeHtmlValue(name);
        // A name the cache lacks reads as gid 0 and is never deleted.
        auto it = gGroupByName.find(name);
        const uint32_t gid = it == gGroupByName.end() ? 0 : it->second.gid;
        if (gid <= bound) {
            printf("<TR BGCOLOR=\"#FFFFFF\"><TD>%s</TD>"
                   "<TD>削除が禁止されているグループです。</TD></TR>\n",
                   shown.c_str());
            continue;
        }
        if (RunCommand({groupdel, name}) == 0) {
            printf("<TR BGCOLOR=\"#FFFFFF\"><TD>%s</TD><TD>削除しました。</TD></TR>\n",
                   shown.c_str());
            WriteOperationLog(name);
        } else {
            printf("<TR BGCOLOR=\"#FFFFFF\"><TD>%s</TD><TD>削除できませんでした。</TD></TR>\n",
                   shown.c_str());
        }
    }

    printf("</TABLE>\n");
    PrintPageFooter();
}
