// Deletes the users ticked in the list, one userdel per NAME pair.
#include "cgi.h"
#include "staff.h"

// Read afresh: a name gone since start-up is refused like one never there.
static bool MayDeleteUser(const std::string &name)
{
    uint32_t uid = 0, gid = 0;
    return LookUpUser(name, uid, gid) == Fresh::Found && !IsProtectedUid(uid, ReadUidBound());
}

static std::vector<std::string> UserdelCommand(const std::string &name)
{
    return {GetCGIValue("USERDEL"), "-r", name};
}

void DeleteUsers(const std::string &request)
{
    static const DeletionKind kUsers = {
        "NAME",
        "<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n",
        "<CAPTION><B><FONT SIZE=\"+1\">ユーザーを削除しました。</FONT></B></CAPTION>\n",
        "<TR BGCOLOR=\"#D0D0FF\"><TH>ユーザー名</TH><TH>結果</TH></TR>\n",
        "削除が禁止されているユーザーです",
        "削除しました。",
        "削除しました。ホームディレクトリーは削除できませんでした。",
        "削除できませんでした",
        MayDeleteUser,
        UserdelCommand,
        IsUserGone,
    };
    DeleteNamed(request, kUsers);
}
