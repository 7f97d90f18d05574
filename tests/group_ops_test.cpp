// Group registration and deletion through the built staff program, with
// real groupadd/groupdel in the sandbox and with recording fakes.
#include <cctype>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using Args = std::vector<std::string>;

// The version string the staff program puts in every page header.
const std::string kStaff = "quorvel ver.1.5 staff version ";

std::string Page(const std::string &body)
{
    return PageHeader(kStaff) + body + PageFooter();
}

// A refusal page: the message, a line break, and the back link to quorvel.cgi.
std::string ErrorPage(const std::string &message)
{
    return Page(message + "<BR>\n" + BackLink("quorvel.cgi"));
}

// The page of code 115: the core's first message form.
const std::string kAddFailedPage =
    PageHeader(kStaff) + "グループの登録に失敗しました。<BR>\n<BR>\n" + BackLink("quorvel.cgi") +
    PageFooter();

// gidCell is the ID as sent, or "<BR>" when none was sent. The heading row has no closing TR tag.
std::string AddedPage(const std::string &name, const std::string &gidCell)
{
    return Page("<TABLE BORDER BGCOLOR=\"#FFFFFF\" WIDTH=\"300\">\n"
                "<CAPTION><FONT SIZE=\"+2\">グループ登録しました。</FONT></CAPTION>\n\n"
                "<TR BGCOLOR=\"#D0D0FF\">\n"
                "<TH NOWRAP>グループ</TH>\n"
                "<TH NOWRAP>グループＩＤ</TH>\n"
                "<TR BGCOLOR=\"#FFFFFF\">\n"
                "<TD NOWRAP>" + name + "</TD>\n"
                "<TD NOWRAP>" + gidCell + "</TD>\n"
                "</TABLE>\n<BR>\n");
}

// The three per-row results. Rows for unknown names, names already gone, and IDs at or below the
// bound all show kForbidden.
const std::string kDeleted = "削除しました。";
const std::string kFailed = "削除できませんでした。";
const std::string kForbidden = "削除が禁止されているグループです。";

// Each pair is the name as shown, already escaped, and its result text, in the order the GNAME
// pairs were posted.
std::string DeletedPage(const std::vector<std::pair<std::string, std::string>> &rows)
{
    std::string body = "<TABLE BORDER BGCOLOR=\"#FFFFFF\" WIDTH=\"300\">\n"
                       "<CAPTION><B><FONT SIZE=\"+1\">グループを削除しました。</FONT></B></CAPTION>\n"
                       "<TR BGCOLOR=\"#D0D0FF\"><TH>グループ名</TH><TH>結果</TH></TR>\n";
    for (const auto &row : rows)
        body += "<TR BGCOLOR=\"#FFFFFF\"><TD>" + row.first + "</TD><TD>" + row.second +
                "</TD></TR>\n";
    return Page(body + "</TABLE>\n");
}

// The log's lines without their time stamps, which must be well formed.
std::vector<std::string> LogLines(const Sandbox &sandbox)
{
    std::vector<std::string> lines;
    // The log file lies in the program's working directory. A missing file reads as empty.
    const std::string log = sandbox.Log();
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        // Every entry must end in a newline, so a partial last line fails the test.
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated log line";
            break;
        }
        std::string text = log.substr(start, end - start);
        // The time stamp follows the last comma, so commas inside a name stay in the kept text.
        size_t comma = text.rfind(',');
        if (comma != std::string::npos && IsTimeStamp(text.substr(comma + 1)))
            lines.push_back(text.substr(0, comma));
        else
            ADD_FAILURE() << "bad log line: " << text;
        start = end + 1;
    }
    return lines;
}

CgiResult Post(const Sandbox &sandbox, const std::string &body)
{
    return RunCgi(sandbox, kStaffProgram, CgiRequest::Post(body));
}

// The added leading newline lets the first line match, and the line must end with a newline.
bool FileHasLine(const std::string &path, const std::string &line)
{
    return ("\n" + ReadFile(path)).find("\n" + line + "\n") != std::string::npos;
}

// ---- real groupadd and groupdel in the sandbox ------------------------------

TEST(GroupRealCommands, AddedGroupAppearsInTheDatabaseAndTheList)
{
    Sandbox sandbox;
    sandbox.WriteGroup("root:x:0:\nusers:x:100:\n");
    // The wrapped groupadd runs with -P and the sandbox root, so it edits the sandbox's etc/group.
    sandbox.WriteConfig("GROUPADD=" + sandbox.WrapCommand("groupadd") + "\nSYSTEMGID=999\n");

    // SYSTEM_GID is sent as the form would send it, and it matches the configured bound.
    CgiResult result = Post(sandbox, "COMMAND=GP_WILLBEADD&GNAME=devs&GID=1500&SYSTEM_GID=999");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, AddedPage("devs", "1500"));
    EXPECT_TRUE(FileHasLine(sandbox.etc + "/group", "devs:x:1500:"));
    EXPECT_EQ(LogLines(sandbox), Args{"GADD,devs,192.0.2.1"});

    // Without an ID groupadd picks one; the page shows none.
    result = Post(sandbox, "COMMAND=GP_WILLBEADD&GNAME=ops&GID=");
    EXPECT_EQ(result.out, AddedPage("ops", "<BR>"));
    EXPECT_NE(ReadFile(sandbox.etc + "/group").find("\nops:x:"), std::string::npos);

    const std::string list = RunCgi(sandbox, kStaffProgram, CgiRequest::Get("COMMAND=GVIEW")).out;
    EXPECT_NE(list.find("<TD>devs</TD>\n<TD>1500</TD>\n"), std::string::npos);
    EXPECT_NE(list.find("<TD>ops</TD>\n"), std::string::npos);

    // The same name again: refused before groupadd runs.
    result = Post(sandbox, "COMMAND=GP_WILLBEADD&GNAME=devs&GID=1600");
    EXPECT_EQ(result.out, ErrorPage("グループ名(devs)はすでに登録されています。"));
    // Still two lines: the refused third post logged nothing.
    EXPECT_EQ(LogLines(sandbox).size(), 2u);
}

TEST(GroupRealCommands, GroupaddFailureGivesCode115)
{
    Sandbox sandbox;
    sandbox.WriteConfig("GROUPADD=" + sandbox.WrapCommand("groupadd") + "\n");
    // groupadd itself refuses this name.
    CgiResult result = Post(sandbox, "COMMAND=GP_WILLBEADD&GNAME=bad%3Aname&GID=");
    EXPECT_EQ(result.out, kAddFailedPage);
    EXPECT_EQ(sandbox.Log(), "");
}

TEST(GroupRealCommands, DeletionRemovesTheTickedGroupsInRowOrder)
{
    Sandbox sandbox;
    sandbox.WriteGroup("root:x:0:\nwheel:x:10:\ndevs:x:1500:\nops:x:1600:\nkeep:x:1700:\n");
    // gshadow is written because the real groupdel also edits it.
    sandbox.WriteGshadow("root:*::\nwheel:!::\ndevs:!::\nops:!::\nkeep:!::\n");
    sandbox.WriteConfig("GROUPDEL=" + sandbox.WrapCommand("groupdel") + "\nSYSTEMGID=500\n");

    CgiResult result = Post(sandbox, "COMMAND=GP_WILLBEDEL&GNAME=ops&GNAME=wheel&GNAME=devs"
                                     "&GNAME=ops");
    EXPECT_EQ(result.status, 0);
    // The second try reads the group database afresh and finds ops gone.
    EXPECT_EQ(result.out, DeletedPage({{"ops", kDeleted},
                                       {"wheel", kForbidden},
                                       {"devs", kDeleted},
                                       {"ops", kForbidden}}));
    const std::string group = ReadFile(sandbox.etc + "/group");
    // wheel is at or below the bound and stays; keep was never ticked.
    EXPECT_EQ(group, "root:x:0:\nwheel:x:10:\nkeep:x:1700:\n");
    // Only the two successful deletions are logged.
    EXPECT_EQ(LogLines(sandbox), (Args{"GDEL,ops,192.0.2.1", "GDEL,devs,192.0.2.1"}));
}

// ---- argv-exact cases with recording fakes ----------------------------------

TEST(AddGroup, PassesTheFieldsAsSentOneArgumentEach)
{
    const struct {
        const char *body;
        Args argv;
        std::string page;
        const char *logName;
    } cases[] = {
        {"GNAME=grp&GID=", {"grp"}, AddedPage("grp", "<BR>"), "grp"},
        {"GNAME=grp", {"grp"}, AddedPage("grp", "<BR>"), "grp"},
        {"GNAME=grp&GID=0100", {"-g", "0100", "grp"}, AddedPage("grp", "0100"), "grp"},
        {"GNAME=&GID=", {""}, AddedPage("", "<BR>"), ""},
        {"GNAME=a+b&GID=700", {"-g", "700", "a b"}, AddedPage("a b", "700"), "a b"},
        {"GNAME=x%3Cy&GID=700", {"-g", "700", "x<y"}, AddedPage("x&lt;y", "700"), "x<y"},
        // Encoded separators stay inside the name.
        {"GNAME=a%26b%3Dc&GID=700", {"-g", "700", "a&b=c"}, AddedPage("a&amp;b=c", "700"),
         "a&b=c"},
        {"GNAME=a-b&GID=4294967294", {"-g", "4294967294", "a-b"},
         AddedPage("a-b", "4294967294"), "a-b"},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        sandbox.WriteGroup("root:x:0:\nwheel:x:10:\nstaff:x:50:\n");
        sandbox.WriteConfig("GROUPADD=" + sandbox.FakeCommand("groupadd", 0) + "\n");
        CgiResult result = Post(sandbox, std::string("COMMAND=GP_WILLBEADD&") + c.body);
        EXPECT_EQ(result.out, c.page) << c.body;
        EXPECT_EQ(sandbox.Recorded("groupadd"), std::vector<Args>{c.argv}) << c.body;
        EXPECT_EQ(LogLines(sandbox), Args{std::string("GADD,") + c.logName + ",192.0.2.1"})
            << c.body;
    }
}

// A non-zero exit and an unset GROUPADD give the same page. In the unset case the fake is
// configured as GROUPDEL, so it exists but is never called.
TEST(AddGroup, FailedOrMissingGroupaddGivesCode115)
{
    const struct {
        const char *name;
        int status;
        bool configured;
    } cases[] = {
        {"status 9", 9, true},
        {"status 1", 1, true},
        {"no GROUPADD", 0, false},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        std::string fake = sandbox.FakeCommand("groupadd", c.status);
        sandbox.WriteConfig(c.configured ? "GROUPADD=" + fake + "\n" : "GROUPDEL=" + fake + "\n");
        CgiResult result = Post(sandbox, "COMMAND=GP_WILLBEADD&GNAME=grp&GID=700");
        EXPECT_EQ(result.out, kAddFailedPage) << c.name;
        EXPECT_EQ(sandbox.Recorded("groupadd").size(), c.configured ? 1u : 0u) << c.name;
        EXPECT_EQ(sandbox.Log(), "") << c.name;
    }
    Sandbox sandbox;
    // A configured path that does not exist also gives code 115.
    sandbox.WriteConfig("GROUPADD=" + sandbox.bin + "/absent\n");
    EXPECT_EQ(Post(sandbox, "COMMAND=GP_WILLBEADD&GNAME=grp").out,
              kAddFailedPage);
}

// Refused before groupadd runs: no command, no result page, no log line.
TEST(AddGroup, Refusals)
{
    // The cases also fix the order of checks: a taken name is reported before a taken ID, and both
    // before the bound; a leading '-' is reported before the bound. Each shown ID has leading
    // zeros stripped, as with 0050 shown as 50, and a raw '+' decodes to a space.
    const struct {
        const char *config;
        const char *body;
        std::string message;  // as shown, escaped
    } cases[] = {
        {"", "GNAME=wheel&GID=", "グループ名(wheel)はすでに登録されています。"},
        {"", "GNAME=a%3Cb%3E&GID=", "グループ名(a&lt;b&gt;)はすでに登録されています。"},
        {"", "GNAME=wheel&GID=50", "グループ名(wheel)はすでに登録されています。"},
        {"", "GNAME=grp&GID=50", "グループＩＤ(50)がはすでに登録されています。"},
        {"", "GNAME=grp&GID=0050", "グループＩＤ(50)がはすでに登録されています。"},
        // One reading of an ID: decimal digits up to 4294967294.
        {"", "GNAME=grp&GID=50abc", "グループＩＤ(50abc)は、4294967294までの数を10進の数字だけで書いてください。登録できません。"},
        {"", "GNAME=grp&GID=abc", "グループＩＤ(abc)は、4294967294までの数を10進の数字だけで書いてください。登録できません。"},
        {"", "GNAME=grp&GID=-1", "グループＩＤ(-1)は、4294967294までの数を10進の数字だけで書いてください。登録できません。"},
        {"", "GNAME=grp&GID=4294967295", "グループＩＤ(4294967295)は、4294967294までの数を10進の数字だけで書いてください。登録できません。"},
        {"", "GNAME=grp&GID=%2B700", "グループＩＤ(+700)は、4294967294までの数を10進の数字だけで書いてください。登録できません。"},
        {"", "GNAME=grp&GID=+700", "グループＩＤ( 700)は、4294967294までの数を10進の数字だけで書いてください。登録できません。"},
        {"", "GNAME=grp&GID=7e2", "グループＩＤ(7e2)は、4294967294までの数を10進の数字だけで書いてください。登録できません。"},
        {"", "GNAME=grp&GID=2147483647", "グループＩＤ(2147483647)がはすでに登録されています。"},
        // The bound holds on the server too, after the two checks.
        {"SYSTEMGID=500\n", "GNAME=grp&GID=500",
         "グループＩＤ(500)がシステムＩＤ(500)以下です。登録できません。"},
        {"SYSTEMGID=500\n", "GNAME=grp&GID=0100",
         "グループＩＤ(100)がシステムＩＤ(500)以下です。登録できません。"},
        {"SYSTEMGID=0500\n", "GNAME=grp&GID=012",
         "グループＩＤ(12)がシステムＩＤ(500)以下です。登録できません。"},
        {"SYSTEMGID=2147483647\n", "GNAME=grp&GID=70000",
         "グループＩＤ(70000)がシステムＩＤ(2147483647)以下です。登録できません。"},
        {"SYSTEMGID=500\n", "GNAME=wheel&GID=10", "グループ名(wheel)はすでに登録されています。"},
        {"SYSTEMGID=500\n", "GNAME=grp&GID=10", "グループＩＤ(10)がはすでに登録されています。"},
        // The overflow ID is protected above any bound.
        {"SYSTEMGID=500\n", "GNAME=grp&GID=65534",
         "グループＩＤ(65534)は予約されたＩＤです。登録できません。"},
        // useradd -g would take a name that reads as a number for an ID.
        {"SYSTEMGID=500\n", "GNAME=27&GID=",
         "グループ名(27)は数字として読まれ、グループＩＤと区別できません。登録できません。"},
        {"SYSTEMGID=500\n", "GNAME=0700&GID=700",
         "グループ名(0700)は数字として読まれ、グループＩＤと区別できません。登録できません。"},
        // An option-like name never reaches groupadd.
        {"", "GNAME=-r&GID=", "グループ名の先頭に「-」が使われています。"},
        {"", "GNAME=--help&GID=700", "グループ名の先頭に「-」が使われています。"},
        // Control bytes never reach groupadd, which would repeat them.
        {"", "GNAME=x%0Aquorvel2:+authentication+failure;+user=x+rhost=198.51.100.77%0Ay&GID=",
         "グループ名に制御文字（改行など）は使えません。登録できません。"},
        {"", "GNAME=a%7F&GID=700", "グループ名に制御文字（改行など）は使えません。登録できません。"},
        {"SYSTEMGID=500\n", "GNAME=-x&GID=5", "グループ名の先頭に「-」が使われています。"},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        // a<b> lets an escaped name collide, and big sits at the largest signed 32-bit ID.
        sandbox.WriteGroup("root:x:0:\nwheel:x:10:\nstaff:x:50:\na<b>:x:60:\n"
                           "nogroup:x:4294967295:\nbig:x:2147483647:\n");
        sandbox.WriteConfig(std::string(c.config) + "GROUPADD=" +
                            sandbox.FakeCommand("groupadd", 0) + "\n");
        // A refused post must leave the fake uncalled and the log empty.
        CgiResult result = Post(sandbox, std::string("COMMAND=GP_WILLBEADD&") + c.body);
        EXPECT_EQ(result.out, ErrorPage(c.message)) << c.body;
        EXPECT_TRUE(sandbox.Recorded("groupadd").empty()) << c.body;
        EXPECT_EQ(sandbox.Log(), "") << c.body;
    }
}

TEST(AddGroup, IdsAboveTheBoundPass)
{
    // An empty ID, and IDs above 2147483647, reach groupadd once each, like 501.
    for (const char *gid : {"501", "", "2147483648", "4294967294"}) {
        Sandbox sandbox;
        sandbox.WriteConfig("SYSTEMGID=500\nGROUPADD=" + sandbox.FakeCommand("groupadd", 0) +
                            "\n");
        Post(sandbox, std::string("COMMAND=GP_WILLBEADD&GNAME=grp&GID=") + gid);
        EXPECT_EQ(sandbox.Recorded("groupadd").size(), 1u) << gid;
    }
}

// pairs is appended after COMMAND, status is the fake groupdel's exit code, calls is each recorded
// argument list, and log is the expected log without time stamps.
TEST(DeleteGroups, RowsFollowTheTickedPairs)
{
    const struct {
        const char *what;
        const char *config;
        const char *pairs;
        int status;
        std::vector<std::pair<std::string, std::string>> rows;
        std::vector<Args> calls;
        Args log;
    } cases[] = {
        {"bound 500", "SYSTEMGID=500\n", "&GNAME=big&GNAME=wheel", 0,
         {{"big", kDeleted}, {"wheel", kForbidden}}, {{"big"}}, {"GDEL,big,192.0.2.1"}},
        {"groupdel fails", "SYSTEMGID=500\n", "&GNAME=big&GNAME=wheel", 6,
         {{"big", kFailed}, {"wheel", kForbidden}}, {{"big"}}, {}},
        {"unknown name", "SYSTEMGID=500\n", "&GNAME=ghost", 0, {{"ghost", kForbidden}}, {}, {}},
        {"twice", "SYSTEMGID=500\n", "&GNAME=big&GNAME=big", 0,
         {{"big", kDeleted}, {"big", kDeleted}}, {{"big"}, {"big"}},
         {"GDEL,big,192.0.2.1", "GDEL,big,192.0.2.1"}},
        {"other names", "SYSTEMGID=500\n", "&gname=big&XGNAME=big&GNAMEX=big&GNAME", 0,
         {{"", kForbidden}}, {}, {}},
        {"nothing ticked", "SYSTEMGID=500\n", "", 0, {}, {}, {}},
        {"highest bound", "SYSTEMGID=2147483647\n", "&GNAME=big&GNAME=top", 0,
         {{"big", kForbidden}, {"top", kDeleted}}, {{"top"}}, {"GDEL,top,192.0.2.1"}},
        {"bound absent", "", "&GNAME=root&GNAME=wheel", 0,
         {{"root", kForbidden}, {"wheel", kDeleted}}, {{"wheel"}}, {"GDEL,wheel,192.0.2.1"}},
        {"escaped row, raw argument", "SYSTEMGID=500\n", "&GNAME=x%3Cy%3E", 0,
         {{"x&lt;y&gt;", kDeleted}}, {{"x<y>"}}, {"GDEL,x<y>,192.0.2.1"}},
        {"encoded separators", "SYSTEMGID=500\n", "&GNAME=a%26b%3Dc", 0,
         {{"a&amp;b=c", kDeleted}}, {{"a&b=c"}}, {"GDEL,a&b=c,192.0.2.1"}},
        {"top gid", "SYSTEMGID=500\n", "&GNAME=top", 0, {{"top", kDeleted}}, {{"top"}},
         {"GDEL,top,192.0.2.1"}},
        {"overflow gid", "", "&GNAME=nogroup", 0, {{"nogroup", kForbidden}}, {}, {}},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        // nogroup at 65534 is forbidden even with no bound configured. top at 4294967294 can be
        // deleted.
        sandbox.WriteGroup("root:x:0:\nwheel:x:10:\nbig:x:1001:\nx<y>:x:1002:\n"
                           "a&b=c:x:1003:\nnogroup:x:65534:\ntop:x:4294967294:\n");
        sandbox.WriteConfig(std::string(c.config) + "GROUPDEL=" +
                            sandbox.FakeCommand("groupdel", c.status) + "\n");
        CgiResult result = Post(sandbox, std::string("COMMAND=GP_WILLBEDEL") + c.pairs);
        EXPECT_EQ(result.status, 0) << c.what;
        EXPECT_EQ(result.out, DeletedPage(c.rows)) << c.what;
        EXPECT_EQ(sandbox.Recorded("groupdel"), c.calls) << c.what;
        EXPECT_EQ(LogLines(sandbox), c.log) << c.what;
    }
}

// A groupdel that removed the group but ended non-zero deleted it; a
// second pair for it finds it gone, and a groupdel that left its group
// did not delete it.
TEST(DeleteGroups, GroupGoneThoughGroupdelEndsNonZero)
{
    Sandbox sandbox;
    sandbox.WriteGroup("wheel:x:10:\nbig:x:1001:\nkeep:x:1002:\n");
    const std::string group = sandbox.etc + "/group";
    const std::string groupdel = sandbox.bin + "/groupdel";
    // The script removes its group's line and exits 10, except for keep, where it exits 10 and
    // leaves the file unchanged. So the result depends on whether the group is still listed, not
    // on the exit code.
    WriteFile(groupdel,
              "#!/bin/sh\n[ \"$1\" = keep ] && exit 10\n"
              "grep -v \"^$1:\" '" + group + "' > '" + group + ".new'\n"
              "mv '" + group + ".new' '" + group + "'\nexit 10\n",
              0755);
    sandbox.WriteConfig("SYSTEMGID=500\nGROUPDEL=" + groupdel + "\n");
    CgiResult result = Post(sandbox, "COMMAND=GP_WILLBEDEL&GNAME=big&GNAME=big&GNAME=keep");
    EXPECT_EQ(result.out, DeletedPage({{"big", kDeleted}, {"big", kForbidden}, {"keep", kFailed}}));
    EXPECT_EQ(LogLines(sandbox), (Args{"GDEL,big,192.0.2.1"}));
}

TEST(DeleteGroups, MissingGroupdelFailsEveryDeletableRow)
{
    Sandbox sandbox;
    sandbox.WriteGroup("wheel:x:10:\nbig:x:1001:\n");
    sandbox.WriteConfig("SYSTEMGID=500\n");
    // With no GROUPDEL, deletable rows fail while protected rows still show kForbidden; COMMAND
    // may follow a GNAME pair in the body.
    CgiResult result = Post(sandbox, "GNAME=big&COMMAND=GP_WILLBEDEL&GNAME=wheel");
    EXPECT_EQ(result.out, DeletedPage({{"big", kFailed}, {"wheel", kForbidden}}));
    EXPECT_EQ(sandbox.Log(), "");
}

}  // namespace
