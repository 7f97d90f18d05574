// Registration of a new user through the staff program: the useradd
// argument list, the checks that refuse before any command, chmod of the
// new home, the result and error pages, and the "ADD" log line.
#include <gtest/gtest.h>
#include <pwd.h>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "machine_hash.h"

namespace {

// The version text at the top of every expected page in these tests.
const std::string kStaff = "quorvel ver.1.5 staff version ";

// UIDs 0, 1, 500 and 1000 are taken. The one at 500 lets a UID with leading zeros, such as 0500,
// be refused as taken.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "old:x:500:100::/home/old:/bin/sh\n"
    "taro:x:1000:1000:Taro:/home/taro:/bin/bash\n";
// Besides ordinary groups, "0" and "+42" have names that useradd would read as IDs, shadow lists a
// member, and nogroup holds the overflow ID 65534.
const char kGroup[] =
    "root:x:0:\n"
    "daemon:x:1:\n"
    "sudo:x:27:\n"
    "shadow:x:42:ghost\n"
    "users:x:100:\n"
    "equal:x:999:\n"
    "taro:x:1000:\n"
    "devel:x:1001:\n"
    "0:x:1500:\n"
    "proj:x:1600:\n"
    "+42:x:1800:\n"
    "nogroup:x:65534:\n";
const char kShadow[] =
    "root:*:19000:0:99999:7:::\n"
    "daemon:*:19000:0:99999:7:::\n"
    "old:*:19000:0:99999:7:::\n"
    "taro:*:19000:0:99999:7:::\n";
// Here sudo names an administrator and nogroup a member, so both of those names count as members
// of a system group.
const char kGshadow[] =
    "root:*::\n"
    "daemon:*::\n"
    "sudo:*:boss:\n"
    "shadow:*::\n"
    "users:*::\n"
    "equal:*::\n"
    "taro:!::\n"
    "devel:!::\n"
    "0:!::\n"
    "proj:!::\n"
    "+42:!::\n"
    "nogroup:*::devel\n";

// The account files of the tests. nss_wrapper reloads a file only when
// its modification second changes, so they get an old stamp: a rewrite by
// useradd within the same second is then seen by the fresh lookup.
void WriteAccounts(const Sandbox &sandbox)
{
    sandbox.WritePasswd(kPasswd);
    sandbox.WriteGroup(kGroup);
    sandbox.WriteShadow(kShadow);
    sandbox.WriteGshadow(kGshadow);
    // Both the access and the modification time are set one hour (3600 seconds) before now.
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const char *file : {"/passwd", "/group", "/shadow", "/gshadow"})
        utimensat(AT_FDCWD, (sandbox.etc + file).c_str(), old, 0);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Body(const Fields &fields)
{
    // The fixed fields come first. Only values are form-encoded, so field names must already be
    // plain text.
    std::string body = "COMMAND=WILLBEADD&SYSTEM_UID=999";
    for (const auto &field : fields)
        body += "&" + field.first + "=" + FormEncode(field.second);
    return body;
}

std::string MessagePage(const std::string &body)
{
    // The page for a refusal or a failure: header, the message, a link back to quorvel.cgi, then
    // the footer.
    return PageHeader(kStaff) + body + BackLink("quorvel.cgi") + PageFooter();
}

// The page for a failed registration, which these tests call code 113.
const std::string kAddFailedPage = MessagePage("ユーザーの登録に失敗しました。<BR>\n<BR>\n");

struct Row {
    std::string name, uid, gid, gcos, home, shell;
};

// The row that follows the value row when useradd failed yet made the
// account.
const std::string kMadeDespiteRow =
    "<TR BGCOLOR=\"#FFFFFF\"><TD COLSPAN=\"6\">useraddは失敗を報告しましたが、"
    "アカウントは登録されています。</TD></TR>\n\n";

// The expected success page. The UID and comment cells show <BR> when empty, while the name, group
// and home cells stay empty NOWRAP cells. more goes after the value row, the way kMadeDespiteRow
// does.
std::string ResultPage(const Row &row, const std::string &more = "")
{
    auto cell = [](const std::string &value, bool brWhenEmpty) {
        return brWhenEmpty && value.empty() ? std::string("<TD><BR></TD>\n")
                                            : "<TD NOWRAP>" + value + "</TD>\n";
    };
    return PageHeader(kStaff) +
           "<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
           "<CAPTION><FONT SIZE=\"+2\">ユーザー登録しました。</FONT></CAPTION>\n\n"
           "<TR BGCOLOR=\"#D0D0FF\">\n<TH NOWRAP>ユーザー</TH>\n"
           "<TH NOWRAP>ユーザーＩＤ</TH>\n"
           "<TH NOWRAP>グループＩＤ</TH>\n"
           "<TH NOWRAP>ユーザー氏名</TH>\n"
           "<TH NOWRAP>ホームディレクトリー</TH>\n"
           "<TH NOWRAP>ログインシェル</TH></TR>\n\n"
           "<TR BGCOLOR=\"#FFFFFF\">\n" +
           cell(row.name, false) + cell(row.uid, true) + cell(row.gid, false) +
           cell(row.gcos, true) + cell(row.home, false) +
           "<TD NOWRAP>" + row.shell + "</TD></TR>\n\n" + more +
           "</TABLE>\n<BR>\n" + PageFooter();
}

// The one "ADD" line of a request from 192.0.2.1.
bool IsAddLine(const std::string &log, const std::string &name)
{
    const std::string head = "ADD," + name + ",192.0.2.1,";
    const std::string stamp = "0000/00/00 00:00\n";  // 0 stands for a digit
    // The log must hold exactly this one line: the head followed by a 17-byte stamp of the form
    // dddd/dd/dd dd:dd and a newline. The size check rules out any second line.
    if (log.size() != head.size() + stamp.size() || log.compare(0, head.size(), head) != 0)
        return false;
    for (size_t i = 0; i < stamp.size(); i++) {
        char c = log[head.size() + i];
        // A '0' in the pattern accepts any digit, and every other byte must match exactly.
        if (stamp[i] == '0' ? !isdigit(static_cast<unsigned char>(c)) : c != stamp[i])
            return false;
    }
    return true;
}

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    // Keeps the permission, setuid, setgid and sticky bits. stat follows links, and a missing path
    // reads as 0.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// bin/useradd that adds passwdLine (if any) to the sandbox passwd, as a
// new file the way shadow-utils replaces it, touches marker and exits
// with status.
std::string AccountMakingUseradd(const Sandbox &sandbox, const std::string &passwdLine,
                                 int status, const std::string &marker = "/dev/null")
{
    std::string passwd = sandbox.etc + "/passwd";
    std::string path = sandbox.bin + "/useradd";
    // The marker is touched first, so its presence shows the script ran, whatever status it exits
    // with.
    std::string script = "#!/bin/sh\ntouch '" + marker + "'\n";
    if (!passwdLine.empty())
        script += "{ cat '" + passwd + "'; echo '" + passwdLine + "'; } > '" + passwd +
                  ".new'\nmv '" + passwd + ".new' '" + passwd + "'\n";
    WriteFile(path, script + "exit " + std::to_string(status) + "\n", 0755);
    return path;
}

// Homes are made only below DEF_DIR: the sandbox's own home directory.
std::string DefDir(const Sandbox &sandbox)
{
    // The trailing slash is part of the configured value.
    return "DEF_DIR=" + sandbox.root + "/home/\n";
}

class UserAdd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Every test starts from the same account files, each in its own sandbox.
        WriteAccounts(sandbox);
    }
    // cfg_file.cfg with the bounds, DEF_DIR, USERADD and further lines.
    void Configure(const std::string &useradd, const std::string &more = "")
    {
        // Both bounds are 999. When useradd is empty the USERADD line is left out entirely, and
        // more is appended last.
        sandbox.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\n" + DefDir(sandbox) +
                            (useradd.empty() ? std::string() : "USERADD=" + useradd + "\n") +
                            more);
    }
    CgiResult Post(const Fields &fields)
    {
        return RunCgi(sandbox, kStaffProgram, CgiRequest::Post(Body(fields)));
    }
    Sandbox sandbox;
};

// ---- real useradd in the sandbox ------------------------------------------

TEST_F(UserAdd, RealUseraddMakesTheAccountWithItsHash)
{
    Configure(sandbox.WrapCommand("useradd"));
    std::string base = sandbox.root + "/home";
    // useradd -P records this path; make the home it would own.
    std::string home = base + "/hanako";
    // Made beforehand with the new account's IDs and mode 0700, so the 0755 expected at the end
    // shows that chmod ran.
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), 1500, 1001), 0);

    // DIR holds only the base; the program adds the name, which gives base/hanako both as the -d
    // path and as the home shown on the page.
    CgiResult result = Post({{"NAME", "hanako"}, {"PASS", "abc123"}, {"UID", "1500"},
                             {"GID", "devel"}, {"GCOS", "Hanako Yamada"}, {"DIR", base},
                             {"SHELL", "/bin/sh"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ResultPage({"hanako", "1500", "devel", "Hanako Yamada",
                                      base + "/hanako", "/bin/sh"}));
    EXPECT_NE(ReadFile(sandbox.etc + "/passwd")
                  .find("\nhanako:x:1500:1001:Hanako Yamada:" + base + "/hanako:/bin/sh\n"),
              std::string::npos);

    std::string shadow = ReadFile(sandbox.etc + "/shadow");
    size_t at = shadow.find("\nhanako:");
    ASSERT_NE(at, std::string::npos);
    // The offset of 8 skips the newline, the six-letter name and the colon; the hash runs to the
    // next colon.
    std::string hash = shadow.substr(at + 8, shadow.find(':', at + 8) - at - 8);
    EXPECT_TRUE(IsMachineHash("abc123", hash));
    // The plain password must not appear anywhere in shadow.
    EXPECT_EQ(shadow.find("abc123"), std::string::npos);

    EXPECT_TRUE(IsAddLine(sandbox.Log(), "hanako")) << sandbox.Log();
    EXPECT_EQ(ModeOf(home), 0755u);  // chmod a+rx ran on the new home
}

TEST_F(UserAdd, NextRequestRefusesTheSameNameOrId)
{
    Configure(sandbox.WrapCommand("useradd"));
    // With no DIR sent, the home shown is the name alone.
    ASSERT_EQ(Post({{"NAME", "hanako"}, {"UID", "1500"}}).out,
              ResultPage({"hanako", "1500", "", "", "hanako", ""}));
    std::string log = sandbox.Log();
    // The account list drawn after the first request already shows the new name.
    std::string list = RunCgi(sandbox, kStaffProgram, CgiRequest::Get("COMMAND=VIEW")).out;
    EXPECT_NE(list.find(">hanako<"), std::string::npos) << list;

    // The second request sees the account the first one made, first by name and then by UID. Both
    // refusals leave the log exactly as it was.
    EXPECT_EQ(Post({{"NAME", "hanako"}, {"UID", "1600"}}).out,
              MessagePage("ユーザー名(hanako)はすでに登録されています。<BR>\n"));
    EXPECT_EQ(Post({{"NAME", "jiro"}, {"UID", "1500"}}).out,
              MessagePage("ユーザーＩＤ(1500)がはすでに登録されています。<BR>\n"));
    EXPECT_EQ(sandbox.Log(), log);
}

TEST_F(UserAdd, RealUseraddFailureGivesCode113)
{
    // A name useradd itself refuses passes the server's checks.
    Configure(sandbox.WrapCommand("useradd"));
    std::string passwd = ReadFile(sandbox.etc + "/passwd");
    // The name has no control byte and no leading hyphen, so the server's checks pass and the real
    // useradd is the one that refuses it. passwd stays byte for byte the same and nothing is
    // logged.
    EXPECT_EQ(Post({{"NAME", "bad:name"}}).out, kAddFailedPage);
    EXPECT_EQ(ReadFile(sandbox.etc + "/passwd"), passwd);
    EXPECT_EQ(sandbox.Log(), "");
}

// ---- argument lists -------------------------------------------------------

TEST_F(UserAdd, UseraddGetsEachValueAsOneArgument)
{
    // The fixture's sandbox holds DEF_DIR for every case.
    const std::string base = sandbox.root + "/home";
    // useradd arguments come in this order: -c, -d, -g, -s, -u, then OPTION's words split on runs
    // of blanks and tabs, and the name last.
    const struct {
        const char *what;
        Fields fields;
        std::string option;  // OPTION line, "" for none
        std::vector<std::string> argv;
        Row row;
    } cases[] = {
        {"only NAME", {{"NAME", "hanako"}}, "", {"hanako"},
         {"hanako", "", "", "", "hanako", ""}},
        {"every field and -m",
         {{"NAME", "hanako"}, {"UID", "1500"}, {"GID", "devel"}, {"GCOS", "Hanako"},
          {"DIR", base}, {"SHELL", "/bin/sh"}},
         "OPTION=-m\n",
         {"-c", "Hanako", "-d", base + "/hanako", "-g", "devel", "-s", "/bin/sh", "-u", "1500",
          "-m", "hanako"},
         {"hanako", "1500", "devel", "Hanako", base + "/hanako", "/bin/sh"}},
        {"runs of blanks in OPTION", {{"NAME", "hanako"}}, "OPTION=\t-m  -k /etc/skel \n",
         {"-m", "-k", "/etc/skel", "hanako"}, {"hanako", "", "", "", "hanako", ""}},
        {"OPTION of blanks only", {{"NAME", "hanako"}}, "OPTION=   \n", {"hanako"},
         {"hanako", "", "", "", "hanako", ""}},
        {"DIR with closing slash", {{"NAME", "taro2"}, {"DIR", base + "/"}}, "",
         {"-d", base + "/taro2", "taro2"}, {"taro2", "", "", "", base + "/taro2", ""}},
        {"DIR with double slash", {{"NAME", "taro2"}, {"DIR", base + "//"}}, "",
         {"-d", base + "//taro2", "taro2"}, {"taro2", "", "", "", base + "//taro2", ""}},
        {"comment with blanks and quotes",
         {{"NAME", "hanako"}, {"GCOS", "Taro 'T' \"Y\" <&>"}}, "",
         {"-c", "Taro 'T' \"Y\" <&>", "hanako"},
         {"hanako", "", "", "Taro &#39;T&#39; &quot;Y&quot; &lt;&amp;&gt;", "hanako", ""}},
        {"UID with leading zeros", {{"NAME", "hanako"}, {"UID", "0012000"}}, "",
         {"-u", "0012000", "hanako"}, {"hanako", "0012000", "", "", "hanako", ""}},
        {"name differing from taro in case", {{"NAME", "Taro"}}, "", {"Taro"},
         {"Taro", "", "", "", "Taro", ""}},
        {"request OPTION and USERADD are ignored",
         {{"NAME", "hanako"}, {"OPTION", "-o"}, {"USERADD", "/bin/false"}}, "", {"hanako"},
         {"hanako", "", "", "", "hanako", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh sandbox per case keeps the recordings and the log down to this case's single
        // call.
        Sandbox fresh;
        WriteAccounts(fresh);
        std::string useradd = fresh.FakeCommand("useradd", 0);
        fresh.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\n" + DefDir(sandbox) +
                          "USERADD=" + useradd + "\n" + c.option);
        CgiResult result = RunCgi(fresh, kStaffProgram, CgiRequest::Post(Body(c.fields)));
        // The page escapes the comment, while useradd gets it raw. A slash is added before the
        // name only when DIR lacks one at its end, so base// gives base//name. The request's own
        // OPTION and USERADD fields change nothing.
        EXPECT_EQ(result.out, ResultPage(c.row));
        auto calls = fresh.Recorded("useradd");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.argv);
        EXPECT_TRUE(IsAddLine(fresh.Log(), c.row.name)) << fresh.Log();
    }
}

TEST_F(UserAdd, EmptyNameIsLeftToUseradd)
{
    std::string useradd = sandbox.FakeCommand("useradd", 0);
    Configure(useradd);
    // No check refuses an empty NAME, so useradd gets an empty last argument, and the page shows
    // an empty name and home.
    CgiResult result = Post({{"NAME", ""}, {"UID", "2000"}});
    EXPECT_EQ(result.out, ResultPage({"", "2000", "", "", "", ""}));
    // The recorder drops a trailing empty argument, so read its file.
    EXPECT_EQ(ReadFile(sandbox.root + "/record/useradd/0"), std::string("-u\0" "2000\0\0", 9));
}

TEST_F(UserAdd, PasswordGoesOnlyAsItsHash)
{
    std::string useradd = sandbox.FakeCommand("useradd", 0);
    Configure(useradd);
    // The password reaches useradd only as a hash after -p, and it appears in neither the page nor
    // the log.
    CgiResult result = Post({{"NAME", "hanako"}, {"PASS", "Secret9"}});
    EXPECT_EQ(result.out, ResultPage({"hanako", "", "", "", "hanako", ""}));
    auto calls = sandbox.Recorded("useradd");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 3u);
    EXPECT_EQ(calls[0][0], "-p");
    const std::string &hash = calls[0][1];
    EXPECT_TRUE(IsMachineHash("Secret9", hash));
    EXPECT_EQ(calls[0][2], "hanako");
    EXPECT_EQ(result.out.find("Secret9"), std::string::npos);
    EXPECT_EQ(sandbox.Log().find("Secret9"), std::string::npos);
}

TEST_F(UserAdd, SamePasswordTwiceGetsTwoSalts)
{
    // Back to back, mostly within one second: the salt is no clock's.
    Configure(sandbox.FakeCommand("useradd", 0));
    Post({{"NAME", "hanako"}, {"PASS", "Secret9"}});
    Post({{"NAME", "jiro"}, {"PASS", "Secret9"}});
    auto calls = sandbox.Recorded("useradd");
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[0].size(), 3u);
    ASSERT_EQ(calls[1].size(), 3u);
    EXPECT_TRUE(IsMachineHash("Secret9", calls[1][1]));
    // The same password sent twice gives two different hashes, so the two salts differ.
    EXPECT_NE(calls[0][1], calls[1][1]);
}

// ---- failures ------------------------------------------------------------

TEST_F(UserAdd, FailedUseraddGivesCode113AndNothingElse)
{
    // Cases with a status use a fake that touches a marker and may write the account; the others
    // point USERADD at nothing runnable. A failure with no account gives the failure page, no log
    // and a home left at 0700. A failure after the account appeared gives the success page plus
    // the extra row, a log line and the chmod.
    const struct {
        const char *what;
        int status;           // of the fake; -1: none, USERADD is the line below
        std::string useradd;  // the USERADD line when there is no fake
        bool makesAccount;    // the fake writes hanako into passwd
    } cases[] = {
        {"exit status 1", 1, "", false},
        {"exit status 9", 9, "", false},
        {"USERADD absent", -1, "", false},
        {"USERADD empty", -1, "USERADD=\n", false},
        {"USERADD names nothing", -1, "USERADD=/nonexistent/useradd\n", false},
        {"USERADD is a directory", -1, "USERADD=/tmp\n", false},
        // The name was free before: the account is the request's.
        {"exit status 1, account made", 1, "", true},
        {"exit status 9, account made", 9, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox fresh;
        WriteAccounts(fresh);
        std::string home = fresh.root + "/home/hanako";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        // Owned by the UID that the fake writes, so chmod can apply exactly when the account
        // appears.
        ASSERT_EQ(chown(home.c_str(), 1500, 100), 0);
        std::string useradd = c.useradd;
        std::string marker = fresh.root + "/useradd-ran";
        if (c.status >= 0) {
            const std::string line = "hanako:x:1500:100::" + home + ":/bin/sh";
            useradd = "USERADD=" +
                      AccountMakingUseradd(fresh, c.makesAccount ? line : "", c.status, marker) +
                      "\n";
        }
        fresh.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\n" + DefDir(fresh) + useradd);
        CgiResult result = RunCgi(fresh, kStaffProgram,
                                  CgiRequest::Post(Body({{"NAME", "hanako"}, {"PASS", "abc123"},
                                                         {"DIR", fresh.root + "/home"}})));
        // The marker shows that the fake ran in each case that has one, and nowhere else.
        EXPECT_EQ(PathExists(marker), c.status >= 0);
        if (c.makesAccount) {
            EXPECT_EQ(result.out, ResultPage({"hanako", "", "", "", home, ""}, kMadeDespiteRow));
            EXPECT_TRUE(IsAddLine(fresh.Log(), "hanako")) << fresh.Log();
            EXPECT_EQ(ModeOf(home), 0755u);
            continue;
        }
        EXPECT_EQ(result.out, kAddFailedPage);
        EXPECT_EQ(fresh.Log(), "");
        EXPECT_EQ(ModeOf(home), 0700u);
    }
}

TEST_F(UserAdd, LogThatCannotBeOpenedLeavesThePageUnchanged)
{
    Configure(sandbox.FakeCommand("useradd", 0));
    // A directory sits where the log file goes, so the log cannot be opened, yet the registration
    // still gives the usual page.
    ASSERT_EQ(mkdir((sandbox.www + "/quorvel.log").c_str(), 0755), 0);
    EXPECT_EQ(Post({{"NAME", "hanako"}}).out, ResultPage({"hanako", "", "", "", "hanako", ""}));
    rmdir((sandbox.www + "/quorvel.log").c_str());

    std::string target = sandbox.root + "/target";
    WriteFile(target, "precious\n");
    // Next, a link takes the log's place. The target keeps its text, so nothing is written through
    // the link. Both requests still ran useradd.
    ASSERT_EQ(symlink(target.c_str(), (sandbox.www + "/quorvel.log").c_str()), 0);
    EXPECT_EQ(Post({{"NAME", "jiro"}}).out, ResultPage({"jiro", "", "", "", "jiro", ""}));
    EXPECT_EQ(ReadFile(target), "precious\n");
    EXPECT_EQ(sandbox.Recorded("useradd").size(), 2u);
}

// ---- checks that refuse before any command --------------------------------

TEST_F(UserAdd, RefusedRequestsRunNothing)
{
    // A UID must be decimal digits only, no more than 4294967294, above SYSTEMUID, free, and not
    // the reserved 65534. The message shows the number as read, so 0500 appears as 500, the ID of
    // an existing account.
    const struct {
        const char *what;
        Fields fields;
        std::string config;  // replaces the bounds when set
        std::string message;
    } cases[] = {
        {"name taken", {{"NAME", "taro"}}, "", "ユーザー名(taro)はすでに登録されています。"},
        {"name and ID taken: the name's message",
         {{"NAME", "taro"}, {"UID", "1000"}}, "", "ユーザー名(taro)はすでに登録されています。"},
        {"ID taken", {{"NAME", "hanako"}, {"UID", "1000"}}, "",
         "ユーザーＩＤ(1000)がはすでに登録されています。"},
        {"ID with leading zeros taken", {{"NAME", "hanako"}, {"UID", "0500"}}, "",
         "ユーザーＩＤ(500)がはすでに登録されています。"},
        {"ID without digits", {{"NAME", "hanako"}, {"UID", "abc"}}, "",
         "ユーザーＩＤ(abc)は、4294967294までの数を10進の数字だけで書いてください。登録できません。"},
        {"name beginning with a hyphen", {{"NAME", "-oroot"}}, "",
         "ユーザー名(-oroot)の先頭に「-」が使われています。登録できません。"},
        {"hyphen alone", {{"NAME", "-"}, {"UID", "1000"}}, "",
         "ユーザー名(-)の先頭に「-」が使われています。登録できません。"},
        {"ID at the bound", {{"NAME", "hanako"}, {"UID", "999"}}, "",
         "ユーザーＩＤ(999)がシステムＩＤ(999)以下です。登録できません。"},
        {"ID below the bound", {{"NAME", "hanako"}, {"UID", "12"}}, "",
         "ユーザーＩＤ(12)がシステムＩＤ(999)以下です。登録できません。"},
        {"ID free but not above an absent bound", {{"NAME", "hanako"}, {"UID", "00"}},
         "SYSTEMGID=999\n", "ユーザーＩＤ(0)がはすでに登録されています。"},
        {"ID below the highest bound", {{"NAME", "hanako"}, {"UID", "5000"}},
         "SYSTEMUID=2147483647\nSYSTEMGID=999\n",
         "ユーザーＩＤ(5000)がシステムＩＤ(2147483647)以下です。登録できません。"},
        {"protected group root", {{"NAME", "hanako"}, {"GID", "root"}}, "",
         "グループ(root)は選択できないグループです。登録できません。"},
        {"protected group sudo", {{"NAME", "hanako"}, {"GID", "sudo"}}, "",
         "グループ(sudo)は選択できないグループです。登録できません。"},
        {"group at the bound", {{"NAME", "hanako"}, {"GID", "equal"}}, "",
         "グループ(equal)は選択できないグループです。登録できません。"},
        // A number names a group ID, as useradd reads it, although a group
        // named "0" lies above the bound.
        {"group ID 0", {{"NAME", "hanako"}, {"GID", "0"}}, "",
         "グループ(0)は選択できないグループです。登録できません。"},
        {"group ID 0100", {{"NAME", "hanako"}, {"GID", "0100"}}, "",
         "グループ(0100)は選択できないグループです。登録できません。"},
        {"group ID 0 with a sign", {{"NAME", "hanako"}, {"GID", "+0"}}, "",
         "グループ(+0)は選択できないグループです。登録できません。"},
        {"group ID 0 with a blank", {{"NAME", "hanako"}, {"GID", " 0"}}, "",
         "グループ( 0)は選択できないグループです。登録できません。"},
        {"group ID nobody holds", {{"NAME", "hanako"}, {"GID", "1700"}}, "",
         "グループ(1700)は選択できないグループです。登録できません。"},
        {"overflow group", {{"NAME", "hanako"}, {"GID", "nogroup"}}, "",
         "グループ(nogroup)は選択できないグループです。登録できません。"},
        {"overflow group ID", {{"NAME", "hanako"}, {"GID", "65534"}}, "",
         "グループ(65534)は選択できないグループです。登録できません。"},
        {"overflow user ID", {{"NAME", "hanako"}, {"UID", "65534"}}, "",
         "ユーザーＩＤ(65534)は予約されたＩＤです。登録できません。"},
        {"overflow user ID with zeros", {{"NAME", "hanako"}, {"UID", "065534"}}, "",
         "ユーザーＩＤ(65534)は予約されたＩＤです。登録できません。"},
        {"unknown group", {{"NAME", "hanako"}, {"GID", "<nogroup>"}}, "",
         "グループ(&lt;nogroup&gt;)は選択できないグループです。登録できません。"},
        {"relative home", {{"NAME", "hanako"}, {"DIR", "home"}}, "",
         "ホームディレクトリ(home)が「/」で始まっていません。登録できません。"},
        {"home with a leading blank", {{"NAME", "hanako"}, {"DIR", " /home"}}, "",
         "ホームディレクトリ( /home)が「/」で始まっていません。登録できません。"},
        {"home option-like", {{"NAME", "hanako"}, {"DIR", "-x/"}}, "",
         "ホームディレクトリ(-x/)が「/」で始まっていません。登録できません。"},
        // A name that a group of the system lists already: as a member in
        // group, an administrator or a member in gshadow.
        {"member of shadow", {{"NAME", "ghost"}}, "",
         "ユーザー名(ghost)はシステムのグループ(shadow)のメンバーに登録されています。"
         "登録できません。"},
        {"administrator of sudo", {{"NAME", "boss"}}, "",
         "ユーザー名(boss)はシステムのグループ(sudo)のメンバーに登録されています。"
         "登録できません。"},
        {"member of nogroup", {{"NAME", "devel"}}, "",
         "ユーザー名(devel)はシステムのグループ(nogroup)のメンバーに登録されています。"
         "登録できません。"},
        // One reading of an ID: decimal digits up to 4294967294.
        {"ID 4294967295", {{"NAME", "hanako"}, {"UID", "4294967295"}}, "",
         "ユーザーＩＤ(4294967295)は、4294967294までの数を10進の数字だけで書いてください。"
         "登録できません。"},
        {"ID 1e3", {{"NAME", "hanako"}, {"UID", "1e3"}}, "",
         "ユーザーＩＤ(1e3)は、4294967294までの数を10進の数字だけで書いてください。"
         "登録できません。"},
        {"ID 12x", {{"NAME", "hanako"}, {"UID", "12x"}}, "",
         "ユーザーＩＤ(12x)は、4294967294までの数を10進の数字だけで書いてください。"
         "登録できません。"},
        {"ID with a leading blank", {{"NAME", "hanako"}, {"UID", " 5"}}, "",
         "ユーザーＩＤ( 5)は、4294967294までの数を10進の数字だけで書いてください。"
         "登録できません。"},
        {"ID with a sign", {{"NAME", "hanako"}, {"UID", "+5"}}, "",
         "ユーザーＩＤ(+5)は、4294967294までの数を10進の数字だけで書いてください。"
         "登録できません。"},
        {"ID -1", {{"NAME", "hanako"}, {"UID", "-1"}}, "",
         "ユーザーＩＤ(-1)は、4294967294までの数を10進の数字だけで書いてください。"
         "登録できません。"},
        // useradd takes +42 for the ID 42, not for the group named so.
        {"group +42", {{"NAME", "hanako"}, {"GID", "+42"}}, "",
         "グループ(+42)は選択できないグループです。登録できません。"},
        // Control bytes never reach a command, which would repeat them.
        {"name with a line feed",
         {{"NAME", "x\nquorvel2: authentication failure; user=x rhost=198.51.100.77\ny"}}, "",
         "ユーザー名に制御文字（改行など）は使えません。登録できません。"},
        {"name with DEL", {{"NAME", "ab\x7f"}}, "",
         "ユーザー名に制御文字（改行など）は使えません。登録できません。"},
        {"comment with a carriage return", {{"NAME", "hanako"}, {"GCOS", "a\rb"}}, "",
         "コメントに制御文字（改行など）は使えません。登録できません。"},
        {"comment with a tab", {{"NAME", "hanako"}, {"GCOS", "a\tb"}}, "",
         "コメントに制御文字（改行など）は使えません。登録できません。"},
    };
    // A group given in digits, with an optional sign or leading blank, is read as an ID: 0100 is
    // 100 (users, below the bound), and +42 is 42 (shadow) even though a group named +42 sits
    // above it. A name that is taken and also holds a taken UID gets the name's message.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string useradd = sandbox.FakeCommand("useradd", 0);
        if (c.config.empty())
            Configure(useradd);
        else
            sandbox.WriteConfig(c.config + "USERADD=" + useradd + "\n");
        Fields fields = c.fields;
        fields.push_back({"PASS", "abc123"});
        // Every request also carries a password, yet the only outcome is the message page.
        EXPECT_EQ(Post(fields).out, MessagePage(c.message + "<BR>\n"));
        // The fixture's sandbox serves all the cases, so these stay empty only if no case ran
        // useradd or wrote to the log.
        EXPECT_TRUE(sandbox.Recorded("useradd").empty());
        EXPECT_EQ(sandbox.Log(), "");
    }
}

// An ID is passed as written but checked as a number. 0004294967294 is 4294967294, the highest
// accepted. As a group, 01001 is devel's 1001 and 1600 is proj's ID, both above 999. An empty UID
// adds no -u.
TEST_F(UserAdd, IdsAndGroupsAboveTheBoundsPass)
{
    const struct {
        const char *what;
        Fields fields;
        std::vector<std::string> argv;
    } cases[] = {
        {"ID just above", {{"NAME", "hanako"}, {"UID", "1001"}}, {"-u", "1001", "hanako"}},
        // Passed as written, checked as the number useradd reads.
        {"ID 2147483648", {{"NAME", "hanako"}, {"UID", "2147483648"}},
         {"-u", "2147483648", "hanako"}},
        {"ID 4294967294", {{"NAME", "hanako"}, {"UID", "4294967294"}},
         {"-u", "4294967294", "hanako"}},
        {"ID with zeros", {{"NAME", "hanako"}, {"UID", "0004294967294"}},
         {"-u", "0004294967294", "hanako"}},
        {"no ID: useradd's choice", {{"NAME", "hanako"}, {"UID", ""}}, {"hanako"}},
        {"comment with EUC-JP bytes", {{"NAME", "hanako"}, {"GCOS", "山田"}},
         {"-c", "山田", "hanako"}},
        {"open group", {{"NAME", "hanako"}, {"GID", "devel"}}, {"-g", "devel", "hanako"}},
        {"own group above", {{"NAME", "hanako"}, {"GID", "taro"}}, {"-g", "taro", "hanako"}},
        {"ID of a group above", {{"NAME", "hanako"}, {"GID", "1600"}}, {"-g", "1600", "hanako"}},
        {"ID of a group above, zeros", {{"NAME", "hanako"}, {"GID", "01001"}},
         {"-g", "01001", "hanako"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox fresh;
        WriteAccounts(fresh);
        fresh.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\nUSERADD=" +
                          fresh.FakeCommand("useradd", 0) + "\n");
        // The page is not checked here, only the single useradd call and its arguments.
        RunCgi(fresh, kStaffProgram, CgiRequest::Post(Body(c.fields)));
        auto calls = fresh.Recorded("useradd");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.argv);
    }
}

// ---- homes only below DEF_DIR ---------------------------------------------

TEST_F(UserAdd, HomeBaseMustBeDefDirOrARootDirectoryBelowIt)
{
    const std::string defDir = sandbox.root + "/home";
    // A root-owned directory below DEF_DIR, a user's home there, a link
    // in that home to a root directory, and one open for the group.
    const std::string below = defDir + "/staff";
    const std::string userHome = defDir + "/taro";
    const std::string shared = defDir + "/shared";
    ASSERT_EQ(mkdir(below.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(userHome.c_str(), 0755), 0);
    ASSERT_EQ(chown(userHome.c_str(), 1000, 1000), 0);
    ASSERT_EQ(symlink("/etc", (userHome + "/etc").c_str()), 0);
    ASSERT_EQ(symlink(below.c_str(), (defDir + "/link").c_str()), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0775), 0);
    // chmod runs after mkdir so the group-write bit survives the umask.
    ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
    const struct {
        const char *what;
        std::string name, dir, config;  // config "" : DEF_DIR=defDir
        bool served;
    } cases[] = {
        {"DEF_DIR itself", "hanako", defDir, "", true},
        {"DEF_DIR with a slash", "hanako", defDir + "/", "", true},
        {"DEF_DIR given with a slash", "hanako", defDir, "DEF_DIR=" + defDir + "/\n", true},
        {"root directory below", "hanako", below + "/", "", true},
        {"the attack: a systemd drop-in", "cron.service.d", "/etc/systemd/system/", "", false},
        {"/etc", "hanako", "/etc/", "", false},
        {"above DEF_DIR by ..", "hanako", defDir + "/../", "", false},
        {". below DEF_DIR", "hanako", defDir + "/./", "", false},
        {"a user's home", "hanako", userHome + "/", "", false},
        {"a link in a user's home", "hanako", userHome + "/etc/", "", false},
        {"a link below DEF_DIR", "hanako", defDir + "/link/", "", false},
        {"group-writable directory", "hanako", shared + "/", "", false},
        {"no such directory", "hanako", defDir + "/none/", "", false},
        {"text that only begins like DEF_DIR", "hanako", defDir + "x/", "", false},
        {"no DEF_DIR", "hanako", defDir, "SORT=\n", false},
        {"name with a slash", "a/b", defDir, "", false},
        {"name .", ".", defDir, "", false},
        {"name ..", "..", defDir, "", false},
    };
    // To be served, DIR (with a slash added when missing) must be DEF_DIR itself or a root-owned,
    // not group-writable directory below it, reached with no link and no . or .. part, and the
    // name must be neither . nor .. and hold no slash. Without DEF_DIR, every home is refused. A
    // prefix match such as defDir + "x/" does not count.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox fresh;
        WriteAccounts(fresh);
        fresh.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\nOPTION=-m\n" +
                          (c.config.empty() ? "DEF_DIR=" + defDir + "\n" : c.config) +
                          "USERADD=" + fresh.FakeCommand("useradd", 0) + "\n");
        const CgiResult result =
            RunCgi(fresh, kStaffProgram, CgiRequest::Post(Body({{"NAME", c.name}, {"DIR", c.dir}})));
        const auto calls = fresh.Recorded("useradd");
        if (c.served) {
            ASSERT_EQ(calls.size(), 1u);
            // The expected -d path is DIR with one slash ensured before the name.
            std::string dir = c.dir.back() == '/' ? c.dir : c.dir + "/";
            EXPECT_EQ(calls[0], (std::vector<std::string>{"-d", dir + c.name, "-m", c.name}));
            EXPECT_TRUE(IsAddLine(fresh.Log(), c.name));
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(fresh.Log(), "");
            // Every refused case runs nothing, logs nothing and shows a refusal page.
            EXPECT_NE(result.out.find("登録できません。"), std::string::npos) << result.out;
        }
    }
}

// ---- chmod of the new home ------------------------------------------------

TEST_F(UserAdd, ChmodOnlyOnTheNewAccountsOwnDirectory)
{
    enum Kind { Directory, File, Link, Missing };
    const struct {
        const char *what;
        Kind kind;
        uid_t owner;          // of the directory or file
        bool addsAccount;     // the fake useradd writes hanako into passwd
        // chmod adds read and execute for everyone: 0700 becomes 0755, and 02730 becomes 02775
        // with setgid kept. It applies only to a directory (not a link or a file) owned by the UID
        // that passwd gives the new name after useradd.
        mode_t before, after; // of the directory, file or link target
    } cases[] = {
        {"own directory", Directory, 1500, true, 0700, 0755},
        {"own directory, other bits kept", Directory, 1500, true, 02730, 02775},
        {"directory of root", Directory, 0, true, 0700, 0700},
        {"directory of another account", Directory, 1000, true, 0700, 0700},
        {"directory of the ID, account not found", Directory, 1500, false, 0700, 0700},
        {"link to an own directory", Link, 1500, true, 0700, 0700},
        {"own regular file", File, 1500, true, 0600, 0600},
        {"nothing there", Missing, 0, true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox fresh;
        WriteAccounts(fresh);
        std::string base = fresh.root + "/home";
        std::string home = base + "/hanako";
        std::string target = fresh.root + "/elsewhere";
        if (c.kind == Directory || c.kind == Link) {
            std::string dir = c.kind == Link ? target : home;
            ASSERT_EQ(mkdir(dir.c_str(), c.before), 0);
            ASSERT_EQ(chown(dir.c_str(), c.owner, 100), 0);
            // chmod again so the exact mode, setgid included, gets past the umask.
            ASSERT_EQ(chmod(dir.c_str(), c.before), 0);  // past the umask
            if (c.kind == Link) {
                ASSERT_EQ(symlink(target.c_str(), home.c_str()), 0);
            }
        }
        if (c.kind == File) {
            WriteFile(home, "", c.before);
            ASSERT_EQ(chown(home.c_str(), c.owner, 100), 0);
        }
        // When addsAccount is false the fake only exits 0, so passwd never lists the name and
        // nothing ties the directory to the new account.
        std::string useradd = AccountMakingUseradd(
            fresh, c.addsAccount ? "hanako:x:1500:100::" + home + ":/bin/sh" : "", 0);
        fresh.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\n" + DefDir(fresh) + "USERADD=" +
                          useradd + "\n");
        CgiResult result = RunCgi(
            fresh, kStaffProgram,
            CgiRequest::Post(Body({{"NAME", "hanako"}, {"UID", "1500"}, {"DIR", base}})));
        EXPECT_EQ(result.out, ResultPage({"hanako", "1500", "", "", home, ""}));
        EXPECT_TRUE(IsAddLine(fresh.Log(), "hanako")) << fresh.Log();
        // For a link, the target's mode must stay the same and the home must still be a link.
        if (c.kind == Link) {
            EXPECT_EQ(ModeOf(target), c.after);
            struct stat st;
            ASSERT_EQ(lstat(home.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        } else if (c.kind != Missing) {
            EXPECT_EQ(ModeOf(home), c.after);
        }
    }
}

TEST_F(UserAdd, NoChmodWithoutDir)
{
    // The home path is then NAME alone, relative to the working directory.
    std::string local = sandbox.www + "/hanako";
    ASSERT_EQ(mkdir(local.c_str(), 0700), 0);
    ASSERT_EQ(chown(local.c_str(), 1500, 100), 0);
    // passwd lists the directory with the new UID as its owner, yet its mode must stay 0700
    // because no DIR was sent.
    Configure(AccountMakingUseradd(sandbox, "hanako:x:1500:100::" + local + ":/bin/sh", 0));
    EXPECT_EQ(Post({{"NAME", "hanako"}, {"UID", "1500"}}).out,
              ResultPage({"hanako", "1500", "", "", "hanako", ""}));
    EXPECT_EQ(ModeOf(local), 0700u);
}

}  // namespace
