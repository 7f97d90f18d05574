// Registration of a new user through useradd.
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "staff.h"

// The words of OPTION, split at spaces and tabs.
static std::vector<std::string> SplitOptionWords(const std::string &text)
{
    std::vector<std::string> words;
    size_t start = 0;
    while (true) {
        start = text.find_first_not_of(" \t", start);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end;
    }
    return words;
}

// Opens home for all to read and search, on the opened directory itself:
// only a directory (not a link) owned by the account useradd has just made.
static void OpenHomeToAll(const std::string &home, const std::string &name)
{
    struct passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr)
        return;
    const uid_t uid = pw->pw_uid;
    int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
        (void)fchmod(fd, (st.st_mode & 07777) | 0555);
    close(fd);
}

static void PrintCell(const std::string &value, bool brWhenEmpty, const char *end)
{
    if (brWhenEmpty && value.empty())
        printf("<TD><BR></TD>%s", end);
    else
        printf("<TD NOWRAP>%s</TD>%s", EscapeHtmlValue(value).c_str(), end);
}

void PrintUserResultHeadings()
{
    printf("<TR BGCOLOR=\"#D0D0FF\">\n<TH NOWRAP>ユーザー</TH>\n");
    printf("<TH NOWRAP>ユーザーＩＤ</TH>\n");
    printf("<TH NOWRAP>グループＩＤ</TH>\n");
    printf("<TH NOWRAP>ユーザー氏名</TH>\n");
    printf("<TH NOWRAP>ホームディレクトリー</TH>\n");
    printf("<TH NOWRAP>ログインシェル</TH></TR>\n\n");
}

void AddUser()
{
    RefuseControlBytes(GetCGIValue("NAME"), "ユーザー名", "登録できません。");
    RefuseControlBytes(GetCGIValue("GCOS"), "コメント", "登録できません。");
    TurnLock turn;
    TakeStaffTurn(turn);
    VerifyUserNameUnused();
    VerifyNameInNoProtectedGroup();
    VerifyPassword();
    VerifyUidUnused();
    VerifyGid();
    VerifyGcos();
    NormalizeHomeDir();
    VerifyHomeBase();
    VerifyShell();

    const std::string name = GetCGIValue("NAME");
    const std::string home = GetCGIValue("DIR") + name;

    std::vector<std::string> argv = {GetCGIValue("USERADD")};
    if (!GetCGIValue("GCOS").empty())
        argv.insert(argv.end(), {"-c", GetCGIValue("GCOS")});
    if (!GetCGIValue("DIR").empty())
        argv.insert(argv.end(), {"-d", home});
    if (!GetCGIValue("GID").empty())
        argv.insert(argv.end(), {"-g", GetCGIValue("GID")});
    if (!GetCGIValue("PASS").empty()) {
        std::string hash = HashNewPassword(GetCGIValue("PASS"));
        if (hash.empty())
            throw ErrorCode::UserAddFailed;
        argv.insert(argv.end(), {"-p", hash});
    }
    if (!GetCGIValue("SHELL").empty())
        argv.insert(argv.end(), {"-s", GetCGIValue("SHELL")});
    if (!GetCGIValue("UID").empty())
        argv.insert(argv.end(), {"-u", GetCGIValue("UID")});
    for (const std::string &word : SplitOptionWords(GetCGIValue("OPTION")))
        argv.push_back(word);
    argv.push_back(name);

    // A useradd that failed or was stopped after it wrote the account
    // made it all the same: the name was free before it ran.
    uint32_t uid, gid;
    const bool failed = RunCommand(argv) != 0;
    if (failed && LookUpUser(name, uid, gid) != Fresh::Found)
        throw ErrorCode::UserAddFailed;
    // The line before the page: a page that can't be built loses no line.
    WriteOperationLog(name);
    if (!GetCGIValue("DIR").empty())
        OpenHomeToAll(home, name);

    PrintPageHeader();
    printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
           "<CAPTION><FONT SIZE=\"+2\">ユーザー登録しました。</FONT></CAPTION>\n\n");
    PrintUserResultHeadings();
    printf("<TR BGCOLOR=\"#FFFFFF\">\n");
    PrintCell(name, false, "\n");
    PrintCell(GetCGIValue("UID"), true, "\n");
    PrintCell(GetCGIValue("GID"), false, "\n");
    PrintCell(GetCGIValue("GCOS"), true, "\n");
    PrintCell(home, false, "\n");
    PrintCell(GetCGIValue("SHELL"), false, "</TR>\n\n");
    if (failed)
        printf("<TR BGCOLOR=\"#FFFFFF\"><TD COLSPAN=\"6\">useraddは失敗を報告しましたが、"
               "アカウントは登録されています。</TD></TR>\n\n");
    printf("</TABLE>\n<BR>\n");
    PrintPageFooter();
}
