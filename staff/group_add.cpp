// Registration of a new group through groupadd.
#include <cstdio>
#include <string>
#include <vector>

#include "cgi.h"
#include "staff.h"

// IsFound is used so that a database that can't be read stops the registration instead of letting
// the name pass as unused.
void VerifyGroupNameUnused()
{
    const std::string name = GetCGIValue("GNAME");
    uint32_t gid;
    if (IsFound(LookUpGroup(name, gid)))
        RaiseMessage("グループ名(" + name + ")はすでに登録されています。");
}

void VerifyGidUnused()
{
    const std::string text = GetCGIValue("GID");
    // An empty GID skips the check, and no -g is passed below, so groupadd chooses the ID itself.
    if (text.empty())
        return;
    const uint32_t gid = ReadAccountId(text, "グループＩＤ", "登録できません。");
    if (IsFound(LookUpGid(gid)))
        RaiseMessage("グループＩＤ(" + std::to_string(gid) + ")がはすでに登録されています。");
}

// An option-like name would reach groupadd as an option, and a name
// that reads as a number would be taken for a group ID by useradd -g.
static void VerifyGroupNameUsable()
{
    const std::string name = GetCGIValue("GNAME");
    if (!name.empty() && name[0] == '-')
        RaiseMessage("グループ名の先頭に「-」が使われています。");
    uint32_t gid = 0;
    if (ReadsAsGroupId(name, gid))
        RaiseMessage("グループ名(" + name +
                    ")は数字として読まれ、グループＩＤと区別できません。登録できません。");
}

// A new group's ID must lie above the protected bound.
static void VerifyGidAboveBound()
{
    const std::string text = GetCGIValue("GID");
    if (text.empty())
        return;
    const uint32_t gid = ReadAccountId(text, "グループＩＤ", "登録できません。");
    const uint32_t bound = ReadGidBound();
    if (IsProtectedGid(gid, bound))
        RaiseMessage(ProtectedIdMessage("グループＩＤ", gid, bound, "登録できません。"));
}

void AddGroup()
{
    // Control bytes are refused before the turn is taken. Every database check after TakeStaffTurn
    // then sees the state that groupadd will meet.
    RefuseControlBytes(GetCGIValue("GNAME"), "グループ名", "登録できません。");
    TurnLock turn;
    TakeStaffTurn(turn);
    VerifyGroupNameUnused();
    VerifyGidUnused();
    VerifyGroupNameUsable();
    VerifyGidAboveBound();

    const std::string name = GetCGIValue("GNAME");
    const std::string gid = GetCGIValue("GID");
    // argv[0] is the GROUPADD value. For example, GNAME "staff" with GID "1200" gives {GROUPADD,
    // "-g", "1200", "staff"}, and with no GID it gives {GROUPADD, "staff"}.
    std::vector<std::string> argv = {GetCGIValue("GROUPADD")};
    if (!gid.empty()) {
        argv.push_back("-g");
        argv.push_back(gid);
    }
    argv.push_back(name);
    // A nonzero status throws before the log line and the page, so a failed add leaves neither
    // behind.
    if (RunCommand(argv) != 0)
        throw ErrorCode::GroupAddFailed;
    WriteOperationLog(name);

    PrintPageHeader();
    printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\" WIDTH=\"300\">\n"
           "<CAPTION><FONT SIZE=\"+2\">グループ登録しました。</FONT></CAPTION>\n\n");
    printf("<TR BGCOLOR=\"#D0D0FF\">\n");
    printf("<TH NOWRAP>グループ</TH>\n");
    printf("<TH NOWRAP>グループＩＤ</TH>\n");
    printf("<TR BGCOLOR=\"#FFFFFF\">\n");
    printf("<TD NOWRAP>%s</TD>\n", EscapeHtmlValue(name).c_str());
    // An empty GID cell gets a <BR> so that the row keeps both of its cells.
    if (!gid.empty())
        printf("<TD NOWRAP>%s</TD>\n", EscapeHtmlValue(gid).c_str());
    else
        printf("<TD NOWRAP><BR></TD>\n");
    printf("</TABLE>\n<BR>\n");
    PrintPageFooter();
}
