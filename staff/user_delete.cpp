// Deletes the users ticked in the list, one userdel per NAME pair.
#include <fcntl.h>
#include <unistd.h>

#include "cgi.h"
#include "staff.h"

// Read afresh: a name gone since start-up is refused like one never there.
static bool MayDeleteUser(const std::string &name)
{
    uint32_t uid = 0, gid = 0;
    return LookUpUser(name, uid, gid) == Fresh::Found && !IsProtectedAccount(name, uid, gid);
}

// Why userdel may not remove name's recorded home; empty when it may.
static std::string WhyHomeKept(const std::string &name, uint32_t uid, const std::string &home)
{
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return "/: cannot be opened";
    std::string why = WhyHomeNotRemovable(root, home, uid);
    close(root);
    // A missing home removes nothing; a present one nobody else's.
    if (why.empty() && access(home.c_str(), F_OK) == 0) {
        const std::string other = OtherAccountInHome(home, name);
        if (!other.empty())
            why = "holds the home of " + SanitizeLogField(other);
    }
    return why;
}

// userdel -r only where root's removal of the recorded home can't be
// turned against another directory; plain userdel otherwise.
static std::vector<std::string> UserdelCommand(const std::string &name, bool &homeKept,
                                               std::string &home)
{
    uint32_t uid = 0;
    std::string recorded;
    std::string why = "account not found";
    if (LookUpUserHome(name, uid, recorded) == Fresh::Found)
        why = WhyHomeKept(name, uid, recorded);
    if (why.empty()) {
        home = recorded;
        return {GetCGIValue("USERDEL"), "-r", name};
    }
    homeKept = true;
    HoldStderrText("quorvel: userdel without -r: user " + SanitizeLogField(name) + ": home " +
                   SanitizeLogField(recorded) + ": " + why + "\n");
    return {GetCGIValue("USERDEL"), name};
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
        "ユーザー名",
        MayDeleteUser,
        UserdelCommand,
        IsUserGone,
    };
    ForgetRecordedHomes();
    DeleteNamed(request, kUsers);
    ForgetRecordedHomes();
}
