// Changes the ticked items of one account through usermod.
#include <cstdio>
#include <vector>

#include "cgi.h"
#include "staff.h"

// Refuses, before anything runs, a change that touches a protected
// account, moves an account to a protected user ID, into a protected
// group or to a home root's tools can't trust: on the databases read
// afresh, under the turn.
static void VerifyModifyBounds(const std::string &name)
{
    const uint32_t uidBound = ReadUidBound();
    UserRecord user;
    if (!IsFound(LookUpUser(name, user.uid, user.gid)))
        RaiseMessage("ユーザー(" + name + ")は登録されていません。変更できません。");
    if (IsProtectedAccount(name, user.uid, user.gid))
        RaiseMessage("ユーザー(" + name + ")は変更が禁止されているユーザーです。");

    // An empty ID is usermod's to refuse.
    if (HasCGIValue("CHKUID") && !GetCGIValue("UID").empty()) {
        const uint32_t uid = ReadAccountId(GetCGIValue("UID"), "ユーザーＩＤ", "変更できません。");
        if (IsProtectedUid(uid, uidBound))
            RaiseMessage(ProtectedIdMessage("ユーザーＩＤ", uid, uidBound, "変更できません。"));
    }

    // root's userdel -r later removes what the account records as home.
    if (HasCGIValue("CHKDIR")) {
        ForgetRecordedHomes();
        VerifyChangedHome(GetCGIValue("DIR"), name);
    }

    if (HasCGIValue("CHKGID")) {
        // Keeping the current group is no selection; the value is read
        // the way usermod reads it.
        const std::string group = GetCGIValue("GID");
        uint32_t gid = 0;
        bool isCurrent = FindGroupId(group, gid) && gid == user.gid;
        if (!isCurrent && !IsSelectableGroup(group))
            RaiseMessage("グループ(" + group + ")は選択できないグループです。変更できません。");
    }
}

static void PrintCell(const std::string &value)
{
    printf("<TD NOWRAP>%s</TD>\n", EscapeHtmlValue(value).c_str());
}

static void PrintModifyResult()
{
    PrintPageHeader();
    printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
           "<CAPTION><FONT SIZE=\"+2\">ユーザー情報を変更しました。</FONT></CAPTION>\n\n");
    PrintUserResultHeadings();

    printf("<TR BGCOLOR=\"#FFFFFF\">\n");
    PrintCell(GetCGIValue("NAME"));
    PrintCell(GetCGIValue("UID"));
    PrintCell(GetCGIValue("GID"));
    const std::string gcos = GetCGIValue("GCOS");
    if (gcos.empty())
        printf("<TD><BR></TD>\n");
    else
        PrintCell(gcos);
    PrintCell(GetCGIValue("DIR"));
    printf("<TD NOWRAP>%s</TD></TR>\n\n", EscapeHtmlValue(GetCGIValue("SHELL")).c_str());
    printf("</TABLE>\n<BR>\n");
    PrintPageFooter();
}

void ModifyUser()
{
    const std::string name = GetCGIValue("NAME");
    RefuseControlBytes(name, "ユーザー名", "変更できません。");
    if (HasCGIValue("CHKGCOS"))
        RefuseControlBytes(GetCGIValue("GCOS"), "コメント", "変更できません。");
    TurnLock turn;
    TakeStaffTurn(turn);
    VerifyModifyBounds(name);
    // The hash of the empty password would let anyone in.
    if (HasCGIValue("CHKPASS") && GetCGIValue("PASS").empty())
        RaiseMessage("パスワードが入力されていません。");

    std::string hash;
    if (HasCGIValue("CHKPASS")) {
        VerifyPassword();
        hash = HashNewPassword(GetCGIValue("PASS"));
        if (hash.empty())
            throw ErrorCode::UserModifyFailed;
    }

    static const struct {
        const char *box;
        const char *option;
        const char *field;  // null: the password hash
    } kItems[] = {
        {"CHKGCOS", "-c", "GCOS"},  {"CHKDIR", "-d", "DIR"},
        {"CHKGID", "-g", "GID"},    {"CHKPASS", "-p", nullptr},
        {"CHKSHELL", "-s", "SHELL"}, {"CHKUID", "-u", "UID"},
    };
    std::vector<std::string> argv = {GetCGIValue("USERMOD")};
    for (const auto &item : kItems) {
        if (!HasCGIValue(item.box))
            continue;
        argv.push_back(item.option);
        argv.push_back(item.field ? GetCGIValue(item.field) : hash);
    }
    argv.push_back(name);
    if (RunCommand(argv) != 0)
        throw ErrorCode::UserModifyFailed;
    // The line before the page: a page that can't be built loses no line.
    WriteOperationLog(name);
    PrintModifyResult();
}
