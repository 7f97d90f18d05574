// The user change form and the user change: real usermod in the sandbox,
// exact argument lists with a recording fake, the refusals that guard
// protected accounts, IDs and groups, and a crypt that fails.
#include <cctype>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include "cgi.h"
#include "harness.h"
#include "machine_hash.h"
#include "staff.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

// crypt_r of this test program: the real one, unless a test asks for a
// failure. The built program keeps the real one.
static const char *gCryptResult = nullptr;
// While set, crypt_r below returns gCryptResult instead of hashing; it is set only around a single
// in-process call.
static bool gFailCrypt = false;

// Given C linkage so it takes the place of the library's crypt_r in this program. Unless a failure
// is asked for, it passes the work to libxcrypt's crypt_rn along with the size of data.
extern "C" char *crypt_r(const char *phrase, const char *setting,
                         struct crypt_data *data) noexcept
{
    // Returns whatever the caller chose, null included, without touching data.
    if (gFailCrypt)
        return const_cast<char *>(gCryptResult);
    return crypt_rn(phrase, setting, data, sizeof *data);
}

namespace {

// Heading text passed to PageHeader for every expected staff page here.
const std::string kStaff = "quorvel ver.1.5 staff version ";

// edge sits exactly at uid 500, the bound most cases set, so it is protected. taro (1001) is the
// account being changed, and hanako's primary group is users (100).
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "edge:x:500:500:Edge:/home/edge:/bin/sh\n"
    "taro:x:1001:1001:Taro Yamada:/home/taro:/bin/bash\n"
    "hanako:x:1002:100:Hanako:/home/hanako:/bin/sh\n";
// With SYSTEMGID at 500, devs (1500) and taro (1001) are the only groups above the bound.
const char kGroup[] =
    "root:x:0:\n"
    "daemon:x:1:\n"
    "users:x:100:\n"
    "edge:x:500:\n"
    "taro:x:1001:\n"
    "devs:x:1500:\n";
// Only taro's password field holds something other than "*", so a new hash shows as a changed
// field on that line alone.
const char kShadow[] =
    "root:*:19000:0:99999:7:::\n"
    "daemon:*:19000:0:99999:7:::\n"
    "edge:*:19000:0:99999:7:::\n"
    "taro:aaXXXXXXXXXXX:19000:0:99999:7:::\n"
    "hanako:*:19000:0:99999:7:::\n";
const char kGshadow[] =
    "root:*::\ndaemon:*::\nusers:*::\nedge:*::\ntaro:!::\ndevs:!::\n";

// Writes the four account files from the constants above into the sandbox.
void FillSandbox(const Sandbox &sandbox)
{
    sandbox.WritePasswd(kPasswd);
    sandbox.WriteGroup(kGroup);
    sandbox.WriteShadow(kShadow);
    sandbox.WriteGshadow(kGshadow);
}

// taro's change form as a browser sends it, the given boxes ticked and
// the given fields replaced.
struct Form {
    // Names of the boxes to tick, such as "CHKSHELL".
    std::vector<std::string> boxes;
    // Form fields by name, each replacing taro's current value.
    std::map<std::string, std::string> fields;
};

std::string FormBody(const Form &form)
{
    // taro's current values, as the change form shows them; PASS starts empty.
    std::map<std::string, std::string> fields = {
        {"NAME", "taro"}, {"PASS", ""}, {"UID", "1001"}, {"GID", "taro"},
        {"GCOS", "Taro Yamada"}, {"DIR", "/home/taro"}, {"SHELL", "/bin/bash"},
    };
    for (const auto &field : form.fields)
        fields[field.first] = field.second;
    auto ticked = [&](const char *box) {
        for (const std::string &b : form.boxes)
            if (b == box)
                return true;
        return false;
    };
    // The hidden fields come first, as in the change form: the command, SYSTEM_UID 500 and the
    // encoded name.
    std::string body = "COMMAND=TOBEMOD&SYSTEM_UID=500&NAME=" + FormEncode(fields["NAME"]);
    // Each box is sent just before its field, as "on" and only when ticked, while every field is
    // sent whether ticked or not. With only CHKSHELL ticked, the body ends with
    // "&CHKSHELL=on&SHELL=" and the encoded shell.
    const char *order[][2] = {{"CHKPASS", "PASS"}, {"CHKUID", "UID"},   {"CHKGID", "GID"},
                              {"CHKGCOS", "GCOS"}, {"CHKDIR", "DIR"}, {"CHKSHELL", "SHELL"}};
    for (const auto &item : order) {
        if (ticked(item[0]))
            body += std::string("&") + item[0] + "=on";
        body += std::string("&") + item[1] + "=" + FormEncode(fields[item[1]]);
    }
    return body;
}

// A message page: the text, a line break and a link back to quorvel.cgi, between the staff header
// and footer.
std::string MessagePage(const std::string &html)
{
    return PageHeader(kStaff) + html + "<BR>\n" + BackLink("quorvel.cgi") + PageFooter();
}

// The page a failed change gives, whether usermod failed or none was configured.
const std::string kModifyFailedPage = MessagePage("ユーザー情報変更に失敗しました。<BR>\n");

// Cells are in the order name, uid, group, comment, home, shell.
std::string ResultPage(const std::vector<std::string> &cells)
{
    std::string page = PageHeader(kStaff) +
                       "<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
                       "<CAPTION><FONT SIZE=\"+2\">ユーザー情報を変更しました。</FONT>"
                       "</CAPTION>\n\n"
                       "<TR BGCOLOR=\"#D0D0FF\">\n<TH NOWRAP>ユーザー</TH>\n"
                       "<TH NOWRAP>ユーザーＩＤ</TH>\n"
                       "<TH NOWRAP>グループＩＤ</TH>\n"
                       "<TH NOWRAP>ユーザー氏名</TH>\n"
                       "<TH NOWRAP>ホームディレクトリー</TH>\n"
                       "<TH NOWRAP>ログインシェル</TH></TR>\n\n"
                       "<TR BGCOLOR=\"#FFFFFF\">\n";
    for (size_t i = 0; i < cells.size(); i++) {
        // An empty comment (cell 3) prints as "<TD><BR></TD>" without NOWRAP. Other empty cells
        // stay "<TD NOWRAP></TD>", and cell 5 closes the row. For example, {"taro", "", "", "",
        // "", "/bin/sh"} gives empty NOWRAP cells 1, 2 and 4 and the BR cell 3.
        if (i == 3 && cells[i].empty())
            page += "<TD><BR></TD>\n";
        else
            page += "<TD NOWRAP>" + cells[i] + "</TD>" + (i == 5 ? "</TR>\n\n" : "\n");
    }
    return page + "</TABLE>\n<BR>\n" + PageFooter();
}

// taro's values as the result page shows them when a change leaves them as they were.
const std::vector<std::string> kTaroCells = {"taro",        "1001",       "taro",
                                             "Taro Yamada", "/home/taro", "/bin/bash"};

// One log line: the tag and name, the client address and a time stamp.
bool IsLogLine(const std::string &line, const std::string &tagAndName)
{
    const std::string head = tagAndName + ",192.0.2.1,";
    // The 17 is a 16-character time stamp plus the closing newline, so the line holds nothing
    // beyond the head and the stamp.
    return line.size() == head.size() + 17 && line.compare(0, head.size(), head) == 0 &&
           IsTimeStamp(line.substr(head.size(), 16)) && line.back() == '\n';
}

std::string ReplaceLine(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    // If from is absent, the failure names the text that was looked for.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

CgiResult Post(const Sandbox &sandbox, const std::string &body)
{
    // Sends body as a POST request to the built staff program.
    return RunCgi(sandbox, kStaffProgram, CgiRequest::Post(body));
}

// ---- the change through the real usermod ----------------------------------

// A ticked item changes exactly its field of taro's passwd line.
TEST(ModifyUserReal, TickedItemChangesThatFieldOnly)
{
    // Each case ticks one box and gives the passwd line that usermod must leave for taro.
    const struct {
        Form form;
        const char *passwdLine;
    } cases[] = {
        {{{"CHKSHELL"}, {{"SHELL", "/bin/sh"}}},
         "taro:x:1001:1001:Taro Yamada:/home/taro:/bin/sh\n"},
        {{{"CHKGCOS"}, {{"GCOS", "Taro Suzuki"}}},
         "taro:x:1001:1001:Taro Suzuki:/home/taro:/bin/bash\n"},
        // usermod -P looks -g up in the machine's own group database, so
        // this case uses a group both databases hold.
        {{{"CHKGID"}, {{"GID", "users"}}},
         "taro:x:1001:100:Taro Yamada:/home/taro:/bin/bash\n"},
        {{{"CHKUID"}, {{"UID", "2001"}}},
         "taro:x:2001:1001:Taro Yamada:/home/taro:/bin/bash\n"},
        {{{"CHKDIR"}, {{"DIR", "/home/taro2"}}},
         "taro:x:1001:1001:Taro Yamada:/home/taro2:/bin/bash\n"},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        FillSandbox(sandbox);
        // SYSTEMGID 99 lets users (100) be chosen. USERMOD names the sandbox's wrapper of the real
        // usermod.
        sandbox.WriteConfig("SYSTEMUID=500\nSYSTEMGID=99\nDEF_DIR=/home\nUSERMOD=" +
                            sandbox.WrapCommand("usermod") + "\n");
        std::vector<std::string> cells = kTaroCells;
        for (const auto &field : c.form.fields) {
            // Maps each form field to its result-page cell; SHELL, the only other field given
            // here, falls to 5.
            int index = field.first == "UID"    ? 1
                        : field.first == "GID"  ? 2
                        : field.first == "GCOS" ? 3
                        : field.first == "DIR"  ? 4
                                                : 5;
            cells[index] = field.second;
        }
        CgiResult result = Post(sandbox, FormBody(c.form));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, ResultPage(cells)) << c.passwdLine;
        // Only taro's line may differ from the starting file.
        EXPECT_EQ(ReadFile(sandbox.etc + "/passwd"),
                  ReplaceLine(kPasswd, "taro:x:1001:1001:Taro Yamada:/home/taro:/bin/bash\n",
                              c.passwdLine));
        // No password box is ticked, so the shadow file stays as written.
        EXPECT_EQ(ReadFile(sandbox.etc + "/shadow"), kShadow) << c.passwdLine;
        // A successful change logs one MOD line for taro.
        EXPECT_TRUE(IsLogLine(sandbox.Log(), "MOD,taro")) << sandbox.Log();
    }
}

// The stored hash of taro.
std::string TaroHash(const Sandbox &sandbox)
{
    std::string shadow = ReadFile(sandbox.etc + "/shadow");
    // Searching for "\ntaro:" matches taro only at the start of a line. Adding 6 skips that text,
    // and the hash runs up to the next colon.
    size_t start = shadow.find("\ntaro:") + 6;
    return shadow.substr(start, shadow.find(':', start) - start);
}

TEST(ModifyUserReal, EveryCharacterOfTheNewPasswordCounts)
{
    Sandbox sandbox;
    FillSandbox(sandbox);
    sandbox.WriteConfig("SYSTEMUID=500\nUSERMOD=" + sandbox.WrapCommand("usermod") + "\n");
    // A 14-character password, well past eight.
    CgiResult result = Post(sandbox, FormBody({{"CHKPASS"}, {{"PASS", "LongPassw0rd12"}}}));
    EXPECT_EQ(result.out, ResultPage(kTaroCells));

    const std::string hash = TaroHash(sandbox);
    EXPECT_TRUE(IsMachineHash("LongPassw0rd12", hash));
    // The first eight characters alone give a different hash, so none of the later six characters
    // was dropped.
    EXPECT_NE(Crypt("LongPass", hash), hash);
    EXPECT_EQ(ReadFile(sandbox.etc + "/passwd"), kPasswd);
    // The plain password appears neither on the page nor in the log.
    EXPECT_EQ(result.out.find("LongPass"), std::string::npos);
    EXPECT_EQ(sandbox.Log().find("LongPass"), std::string::npos);
    EXPECT_TRUE(IsLogLine(sandbox.Log(), "MOD,taro")) << sandbox.Log();

    // The self-service program takes all fourteen characters, not eight.
    auto change = [&](const std::string &pass) {
        // Runs the self-service program with taro's current password and a new one.
        return RunCgi(sandbox, kUserProgram,
                      CgiRequest::Post("COMMAND=PASSWD&NAME=taro&PASS=" + pass +
                                       "&NEWPASS=New-pw12"))
            .out;
    };
    // The first eight characters alone are refused, and the stored hash stays as it was.
    EXPECT_NE(change("LongPass").find("のパスワードが正しくありません。"), std::string::npos);
    EXPECT_EQ(TaroHash(sandbox), hash);
    // The full old password is accepted, and the hash then matches New-pw12.
    EXPECT_NE(change("LongPassw0rd12").find("パスワードを変更しました"), std::string::npos);
    EXPECT_TRUE(IsMachineHash("New-pw12", TaroHash(sandbox)));
}

// ---- the exact argument list ------------------------------------------------

const char kHashMark[] = "<hash>";

TEST(ModifyUserArgs, ArgumentsFollowTheTickedBoxes)
{
    // Options come in letter order -c, -d, -g, -p, -s, -u, not in the form's order, and the name
    // comes last. A CHKSHELL with an empty value still counts as ticked, and fields missing from
    // the body show as empty cells.
    const struct {
        const char *what;
        std::string body;
        std::vector<std::string> args;  // kHashMark stands for the hash
        std::vector<std::string> cells;
    } cases[] = {
        {"password only", FormBody({{"CHKPASS"}, {{"PASS", "abc123"}}}),
         {"-p", kHashMark, "taro"}, kTaroCells},
        {"all six",
         FormBody({{"CHKPASS", "CHKUID", "CHKGID", "CHKGCOS", "CHKDIR", "CHKSHELL"},
                   {{"PASS", "abc123"}, {"UID", "2001"}, {"GID", "devs"},
                    {"GCOS", "Jiro"}, {"DIR", "/home/jiro"}, {"SHELL", "/bin/zsh"}}}),
         {"-c", "Jiro", "-d", "/home/jiro", "-g", "devs", "-p", kHashMark, "-s",
          "/bin/zsh", "-u", "2001", "taro"},
         {"taro", "2001", "devs", "Jiro", "/home/jiro", "/bin/zsh"}},
        {"box with an empty value",
         "COMMAND=TOBEMOD&NAME=taro&CHKSHELL=&SHELL=/bin/sh",
         {"-s", "/bin/sh", "taro"}, {"taro", "", "", "", "", "/bin/sh"}},
        {"empty comment", FormBody({{"CHKGCOS"}, {{"GCOS", ""}}}),
         {"-c", "", "taro"}, {"taro", "1001", "taro", "", "/home/taro", "/bin/bash"}},
        {"no box", FormBody({{}, {}}), {"taro"}, kTaroCells},
        {"home passed unchanged", FormBody({{"CHKDIR"}, {{"DIR", "/home//taro2/"}}}),
         {"-d", "/home//taro2/", "taro"},
         {"taro", "1001", "taro", "Taro Yamada", "/home//taro2/", "/bin/bash"}},
        {"leading zeros kept", FormBody({{"CHKUID"}, {{"UID", "0012"}}}),
         {"-u", "0012", "taro"},
         {"taro", "0012", "taro", "Taro Yamada", "/home/taro", "/bin/bash"}},
        {"comment with blanks and quotes",
         FormBody({{"CHKGCOS"}, {{"GCOS", "Taro 'T' \"Y\" <&>"}}}),
         {"-c", "Taro 'T' \"Y\" <&>", "taro"},
         {"taro", "1001", "taro", "Taro &#39;T&#39; &quot;Y&quot; &lt;&amp;&gt;",
          "/home/taro", "/bin/bash"}},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        FillSandbox(sandbox);
        // SYSTEMUID 10 and SYSTEMGID 500 leave taro changeable and devs (1500) selectable. The
        // fake usermod exits with 0 and records its arguments.
        sandbox.WriteConfig("SYSTEMUID=10\nSYSTEMGID=500\nDEF_DIR=/home\nUSERMOD=" +
                            sandbox.FakeCommand("usermod", 0) + "\n");
        CgiResult result = Post(sandbox, c.body);
        EXPECT_EQ(result.out, ResultPage(c.cells)) << c.what;
        auto calls = sandbox.Recorded("usermod");
        // Every case, even one with no box ticked, runs usermod exactly once.
        ASSERT_EQ(calls.size(), 1u) << c.what;
        std::vector<std::string> args = calls[0];
        // The hash cannot be written out in advance. Each marked place is checked to be a hash of
        // abc123, then replaced by the mark before the whole list is compared.
        for (size_t i = 0; i < args.size() && i < c.args.size(); i++) {
            if (c.args[i] != kHashMark)
                continue;
            EXPECT_TRUE(IsMachineHash("abc123", args[i])) << c.what;
            args[i] = kHashMark;
        }
        EXPECT_EQ(args, c.args) << c.what;
        EXPECT_TRUE(IsLogLine(sandbox.Log(), "MOD,taro")) << c.what << sandbox.Log();
    }
}

TEST(ModifyUserArgs, FailedOrMissingUsermodGivesCode114WithoutLog)
{
    // Pass 0 configures a fake usermod that exits with 1; pass 1 configures none. Both give the
    // failure page and write no log line.
    for (int missing = 0; missing < 2; missing++) {
        Sandbox sandbox;
        FillSandbox(sandbox);
        std::string fake = sandbox.FakeCommand("usermod", 1);
        sandbox.WriteConfig(missing ? "SYSTEMUID=500\n" : "SYSTEMUID=500\nUSERMOD=" + fake + "\n");
        CgiResult result = Post(sandbox, FormBody({{"CHKSHELL"}, {{"SHELL", "/bin/sh"}}}));
        EXPECT_EQ(result.out, kModifyFailedPage) << missing;
        // Only a configured fake is run, and then only once.
        EXPECT_EQ(sandbox.Recorded("usermod").size(), missing ? 0u : 1u);
        EXPECT_EQ(sandbox.Log(), "") << missing;
    }
}

// A USERMOD sent in the request names no program.
TEST(ModifyUserArgs, EmptyNewPasswordRunsNothing)
{
    Sandbox sandbox;
    FillSandbox(sandbox);
    sandbox.WriteConfig("SYSTEMUID=500\nUSERMOD=" + sandbox.FakeCommand("usermod", 0) + "\n");
    const std::string refused = MessagePage("パスワードが入力されていません。");
    // A ticked password box refuses the change while the password is empty or absent, even
    // alongside another ticked box.
    const std::string bodies[] = {
        FormBody({{"CHKPASS"}, {}}),
        FormBody({{"CHKPASS", "CHKGCOS"}, {{"GCOS", "New Name"}}}),
        "COMMAND=TOBEMOD&NAME=taro&CHKPASS=on",  // no PASS at all
    };
    for (const std::string &body : bodies)
        EXPECT_EQ(Post(sandbox, body).out, refused) << body;
    // None of the refused requests ran usermod or logged anything.
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());
    EXPECT_EQ(sandbox.Log(), "");
    // A password with the box, and an empty one without it, still run.
    EXPECT_EQ(Post(sandbox, FormBody({{"CHKPASS"}, {{"PASS", "abc123"}}})).out,
              ResultPage(kTaroCells));
    // When its box is unticked, an empty PASS is not looked at, so the comment change runs.
    EXPECT_EQ(Post(sandbox, FormBody({{"CHKGCOS"}, {}})).out, ResultPage(kTaroCells));
    // Only the two accepted requests reached the fake.
    EXPECT_EQ(sandbox.Recorded("usermod").size(), 2u);
}

TEST(ModifyUserArgs, RequestFieldUsermodIsIgnored)
{
    Sandbox sandbox;
    FillSandbox(sandbox);
    std::string fake = sandbox.FakeCommand("usermod", 0);
    // The configuration names no usermod, so only the request's USERMOD could run the fake. The
    // failure page and the empty record show that it is not used.
    sandbox.WriteConfig("SYSTEMUID=500\n");
    CgiResult result =
        Post(sandbox, FormBody({{"CHKSHELL"}, {}}) + "&USERMOD=" + FormEncode(fake));
    EXPECT_EQ(result.out, kModifyFailedPage);
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());
}

// ---- refusals before any command --------------------------------------------

// The accounts plus the overflow account and group, and kenta, whose
// primary group is named "0" (gid 1600).
void FillSandboxWithOverflowIds(const Sandbox &sandbox)
{
    // Adds kenta, whose primary gid 1600 belongs to a group named "0", and nobody at 65534
    // together with nogroup at 65534.
    FillSandbox(sandbox);
    sandbox.WritePasswd(std::string(kPasswd) +
                        "kenta:x:1003:1600::/home/kenta:/bin/sh\n"
                        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
    sandbox.WriteGroup(std::string(kGroup) + "0:x:1600:\nnogroup:x:65534:\n");
}

TEST(ModifyUserBounds, RefusesProtectedTargetsBeforeAnyCommand)
{
    // "00500" is compared as 500 and shown that way. The uid and gid bounds refuse values at or
    // below them, 500 included. A name missing from the passwd data, the empty name included, is
    // refused, and the message escapes it, as "<x&y>" shows.
    const struct {
        const char *config;  // besides USERMOD
        std::string body;
        std::string message;  // as the page shows it
    } cases[] = {
        {"SYSTEMUID=500\n", FormBody({{"CHKSHELL"}, {{"NAME", "ghost"}}}),
         "ユーザー(ghost)は登録されていません。変更できません。"},
        {"SYSTEMUID=500\n", FormBody({{"CHKPASS", "CHKSHELL"}, {{"NAME", "nobody"}}}),
         "ユーザー(nobody)は変更が禁止されているユーザーです。"},
        {"SYSTEMUID=500\n", FormBody({{"CHKUID"}, {{"UID", "65534"}}}),
         "ユーザーＩＤ(65534)は予約されたＩＤです。変更できません。"},
        {"SYSTEMUID=500\nSYSTEMGID=500\n", FormBody({{"CHKGID"}, {{"GID", "65534"}}}),
         "グループ(65534)は選択できないグループです。変更できません。"},
        // A number names a group ID, as usermod reads it: "0" is gid 0,
        // not the group named "0", also for kenta, whose group that is.
        {"SYSTEMUID=500\nSYSTEMGID=500\n", FormBody({{"CHKGID"}, {{"GID", "0"}}}),
         "グループ(0)は選択できないグループです。変更できません。"},
        {"SYSTEMUID=500\nSYSTEMGID=500\n",
         FormBody({{"CHKGID"}, {{"NAME", "kenta"}, {"GID", "0"}}}),
         "グループ(0)は選択できないグループです。変更できません。"},
        {"SYSTEMUID=500\nSYSTEMGID=500\n", FormBody({{"CHKGID"}, {{"GID", "0100"}}}),
         "グループ(0100)は選択できないグループです。変更できません。"},
        {"SYSTEMUID=500\n", FormBody({{"CHKSHELL"}, {{"NAME", "<x&y>"}}}),
         "ユーザー(&lt;x&amp;y&gt;)は登録されていません。変更できません。"},
        {"SYSTEMUID=500\n", "COMMAND=TOBEMOD&CHKSHELL=on&SHELL=/bin/sh",
         "ユーザー()は登録されていません。変更できません。"},
        {"SYSTEMUID=500\n", FormBody({{"CHKPASS"}, {{"NAME", "root"}, {"PASS", "abc123"}}}),
         "ユーザー(root)は変更が禁止されているユーザーです。"},
        {"SYSTEMUID=500\n", FormBody({{"CHKSHELL"}, {{"NAME", "edge"}}}),
         "ユーザー(edge)は変更が禁止されているユーザーです。"},
        {"", FormBody({{"CHKSHELL"}, {{"NAME", "root"}}}),
         "ユーザー(root)は変更が禁止されているユーザーです。"},
        {"SYSTEMUID=2147483647\n", FormBody({{"CHKSHELL"}, {}}),
         "ユーザー(taro)は変更が禁止されているユーザーです。"},
        {"SYSTEMUID=500\n", FormBody({{"CHKUID"}, {{"UID", "0"}}}),
         "ユーザーＩＤ(0)がシステムＩＤ(500)以下です。変更できません。"},
        {"SYSTEMUID=500\n", FormBody({{"CHKUID"}, {{"UID", "500"}}}),
         "ユーザーＩＤ(500)がシステムＩＤ(500)以下です。変更できません。"},
        {"SYSTEMUID=500\n", FormBody({{"CHKUID"}, {{"UID", "abc"}}}),
         "ユーザーＩＤ(abc)は、4294967294までの数を10進の数字だけで書いてください。変更できません。"},
        {"SYSTEMUID=500\n", FormBody({{"CHKUID"}, {{"UID", "00500"}}}),
         "ユーザーＩＤ(500)がシステムＩＤ(500)以下です。変更できません。"},
        {"SYSTEMUID=500\nSYSTEMGID=500\n", FormBody({{"CHKGID"}, {{"GID", "root"}}}),
         "グループ(root)は選択できないグループです。変更できません。"},
        {"SYSTEMUID=500\nSYSTEMGID=500\n", FormBody({{"CHKGID"}, {{"GID", "edge"}}}),
         "グループ(edge)は選択できないグループです。変更できません。"},
        {"SYSTEMUID=500\nSYSTEMGID=500\n", FormBody({{"CHKGID"}, {{"GID", "nogroup"}}}),
         "グループ(nogroup)は選択できないグループです。変更できません。"},
        {"SYSTEMUID=500\nSYSTEMGID=500\n", FormBody({{"CHKGID"}, {{"GID", ""}}}),
         "グループ()は選択できないグループです。変更できません。"},
        // hanako's primary group is users (100); taro's is not.
        {"SYSTEMUID=500\nSYSTEMGID=500\n", FormBody({{"CHKGID"}, {{"GID", "users"}}}),
         "グループ(users)は選択できないグループです。変更できません。"},
        // Control bytes never reach usermod, which would repeat them.
        {"SYSTEMUID=500\n", FormBody({{"CHKSHELL"}, {{"NAME", "taro\nquorvel2: x"}}}),
         "ユーザー名に制御文字（改行など）は使えません。変更できません。"},
        {"SYSTEMUID=500\n", FormBody({{"CHKGCOS"}, {{"GCOS", "Taro\x1b[2J"}}}),
         "コメントに制御文字（改行など）は使えません。変更できません。"},
        // An account in a group at or below SYSTEMGID is protected itself.
        {"SYSTEMUID=500\nSYSTEMGID=500\n",
         FormBody({{"CHKGID"}, {{"NAME", "hanako"}, {"GID", "users"}}}),
         "ユーザー(hanako)は変更が禁止されているユーザーです。"},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        FillSandboxWithOverflowIds(sandbox);
        // Every case has a working fake usermod configured, so an empty record shows the refusal
        // came before any command.
        sandbox.WriteConfig(std::string(c.config) + "USERMOD=" +
                            sandbox.FakeCommand("usermod", 0) + "\n");
        CgiResult result = Post(sandbox, c.body);
        EXPECT_EQ(result.out, MessagePage(c.message)) << c.body;
        EXPECT_TRUE(sandbox.Recorded("usermod").empty()) << c.body;
        EXPECT_EQ(sandbox.Log(), "") << c.body;
    }
}

// A new home is recorded only where root's userdel -r may later remove
// it: below DEF_DIR through root's own directories, no link, no "." or
// "..", and no other account's home.
TEST(ModifyUserBounds, NewHomeOnlyBelowDefDir)
{
    Sandbox sandbox;
    // DEF_DIR for the cases points at the home directory inside this sandbox.
    const std::string defDir = sandbox.root + "/home";
    const std::string below = defDir + "/staff", attacker = defDir + "/attacker";
    const std::string shared = defDir + "/shared";
    ASSERT_EQ(mkdir(below.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(attacker.c_str(), 0755), 0);
    // Gives this directory to uid 1002 and gid 100, hanako's IDs, so any path through it passes a
    // directory that root does not own.
    ASSERT_EQ(chown(attacker.c_str(), 1002, 100), 0);
    ASSERT_EQ(mkdir((attacker + "/x").c_str(), 0755), 0);  // root's, in a user's directory
    ASSERT_EQ(mkdir(shared.c_str(), 0775), 0);
    // mkdir's mode is reduced by the umask, so chmod is needed to be sure group write is set.
    ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
    // One link points to a directory below DEF_DIR, the other out to /etc.
    ASSERT_EQ(symlink(below.c_str(), (defDir + "/link").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (defDir + "/etclink").c_str()), 0);
    // A closing slash on the home or on DEF_DIR is accepted. Refused are: paths through links, "."
    // or "..", a directory writable by its group or owned by another user, DEF_DIR itself, a
    // missing parent, and a path that only shares DEF_DIR's text prefix.
    const struct {
        const char *what;
        std::string dir, config;  // config "" : DEF_DIR=defDir
        bool served;
    } cases[] = {
        {"directly below DEF_DIR", defDir + "/taro2", "", true},
        {"below a root directory below it", below + "/taro", "", true},
        {"with a closing slash", defDir + "/taro2/", "", true},
        {"DEF_DIR given with a slash", defDir + "/taro2", "DEF_DIR=" + defDir + "/\n", true},
        {"outside DEF_DIR", "/etc/taro", "", false},
        {"the attack: a user's directory on the way", attacker + "/x/etc", "", false},
        {"a link on the way", defDir + "/link/taro", "", false},
        {"a link as the home", defDir + "/etclink", "", false},
        {"group-writable directory", shared + "/taro", "", false},
        {".. on the way", defDir + "/../etc", "", false},
        {". as the home", defDir + "/.", "", false},
        {"DEF_DIR itself", defDir, "", false},
        {"no such parent", defDir + "/none/taro", "", false},
        {"text that only begins like DEF_DIR", defDir + "x/taro", "", false},
        {"another account's home", defDir + "/jiro", "", false},
        {"another account's home, written otherwise", defDir + "//jiro/", "", false},
        {"a home that holds another account's", defDir + "/saburo", "", false},
        {"empty", "", "", false},
        {"no DEF_DIR", defDir + "/taro2", "SORT=\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets fresh account files, while defDir and its directories remain in the outer
        // sandbox.
        Sandbox fresh;
        FillSandbox(fresh);
        // jiro's home is defDir/jiro. shiro's home lies inside defDir/saburo, so saburo holds
        // another account's home.
        fresh.WritePasswd(std::string(kPasswd) + "jiro:x:1005:1001::" + defDir + "/jiro:/bin/sh\n" +
                          "shiro:x:1006:1001::" + defDir + "/saburo/shiro:/bin/sh\n");
        // A non-empty case config replaces the DEF_DIR line, so "SORT=\n" leaves DEF_DIR unset.
        fresh.WriteConfig("SYSTEMUID=500\nSYSTEMGID=99\n" +
                          (c.config.empty() ? "DEF_DIR=" + defDir + "\n" : c.config) +
                          "USERMOD=" + fresh.FakeCommand("usermod", 0) + "\n");
        const CgiResult result = Post(fresh, FormBody({{"CHKDIR"}, {{"DIR", c.dir}}}));
        const auto calls = fresh.Recorded("usermod");
        if (c.served) {
            // The home goes to usermod exactly as typed, a closing slash included.
            EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"-d", c.dir, "taro"}}));
            EXPECT_TRUE(IsLogLine(fresh.Log(), "MOD,taro")) << fresh.Log();
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(fresh.Log(), "");
            // Every refusal message ends with this text.
            EXPECT_NE(result.out.find("変更できません。"), std::string::npos) << result.out;
        }
    }
}

// What the refusals let through reaches usermod.
TEST(ModifyUserBounds, AcceptsIdsAndGroupsAboveTheBoundsAndTheCurrentGroup)
{
    // These pass through: a uid above 500, groups above SYSTEMGID given by name or by number,
    // taro's own group, and kenta's gid 1600 given as a number, even though its group is the "0"
    // refused above.
    const struct {
        std::string body;
        std::vector<std::string> args;
    } cases[] = {
        {FormBody({{"CHKUID"}, {{"UID", "501"}}}), {"-u", "501", "taro"}},
        {FormBody({{"CHKGID"}, {{"GID", "devs"}}}), {"-g", "devs", "taro"}},
        {FormBody({{"CHKGID"}, {{"GID", "taro"}}}), {"-g", "taro", "taro"}},
        // An empty ID is usermod's to refuse.
        {FormBody({{"CHKUID"}, {{"UID", ""}}}), {"-u", "", "taro"}},
        {FormBody({{"CHKGID"}, {{"GID", "1500"}}}), {"-g", "1500", "taro"}},
        {FormBody({{"CHKGID"}, {{"NAME", "kenta"}, {"GID", "1600"}}}),
         {"-g", "1600", "kenta"}},
        // An unticked comment is not passed, so not checked either.
        {FormBody({{"CHKSHELL"}, {{"GCOS", "a\tb"}}}), {"-s", "/bin/bash", "taro"}},
        // Unticked items are not checked.
        {FormBody({{"CHKSHELL"}, {{"UID", "0"}, {"GID", "root"}}}), {"-s", "/bin/bash", "taro"}},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        FillSandboxWithOverflowIds(sandbox);
        sandbox.WriteConfig("SYSTEMUID=500\nSYSTEMGID=500\nUSERMOD=" +
                            sandbox.FakeCommand("usermod", 0) + "\n");
        CgiResult result = Post(sandbox, c.body);
        EXPECT_EQ(result.status, 0);
        // Each accepted body makes one call with exactly the expected arguments.
        EXPECT_EQ(sandbox.Recorded("usermod"), std::vector<std::vector<std::string>>{c.args})
            << c.body;
    }
}

// ---- crypt yielding no hash ---------------------------------------------------

// Runs ModifyUser in this process with stdout in a file; returns what it
// printed and the code it raised (-1 for none).
int RunModifyInProcess(std::string &printed)
{
    // -1 means ModifyUser returned without raising an ErrorCode.
    int code = -1;
    printed = CaptureStdout([&] {
        try {
            ModifyUser();
        } catch (ErrorCode raised) {
            // An ErrorCode ends ModifyUser and is turned into its number here.
            code = static_cast<int>(raised);
        }
    });
    return code;
}

// In a child that sees the sandbox's accounts: the change's checks read
// the passwd database.
TEST(ModifyUserCrypt, NoHashGivesCode114AndRunsNothing)
{
    // In the first run no sandbox child root is set. The account files are prepared, and this same
    // test is rerun by name inside the sandbox, where the part below runs.
    if (SandboxChildRoot() == nullptr) {
        Sandbox sandbox;
        // Only root and taro are in the passwd data the child sees.
        sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\ntaro:x:1001:1001::/home/taro:/bin/sh\n");
        EXPECT_TRUE(RunTestInSandbox(sandbox, "ModifyUserCrypt.NoHashGivesCode114AndRunsNothing"));
        return;
    }
    Sandbox sandbox;
    // The fake exits with 0, so only a failed hash can stop the change.
    const std::string fake = sandbox.FakeCommand("usermod", 0);
    // get_current_dir_name returns a malloc'd path; it is freed once the directory is restored at
    // the end.
    char *cwd = get_current_dir_name();
    ASSERT_NE(cwd, nullptr);
    // ModifyUser runs from the sandbox's www directory. OpenWorkDirectory is paired with
    // CloseWorkDirectory at the end.
    ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
    OpenWorkDirectory();
    // A null and three strings as crypt_r results; each must be taken as no hash.
    for (const char *result : {static_cast<const char *>(nullptr), "*0", "*", ""}) {
        UserRecord taro;
        taro.name = AddText("taro");
        taro.uid = 1001;
        taro.gid = 1001;
        // The user list and its index are rebuilt on each pass, holding only taro.
        gUserList.assign({taro});
        IndexUserCache();
        // The request fields, with CHKPASS ticked and a password given; USERMOD and SYSTEMUID are
        // among them.
        gCGIData = {{"COMMAND", "TOBEMOD"}, {"NAME", "taro"},  {"CHKPASS", "on"},
                    {"PASS", "abc123"},     {"USERMOD", fake}, {"SYSTEMUID", "500"},
                    {"REMOTE_ADDR", "192.0.2.1"}};
        // The failing crypt_r is active only for this one call, so nothing after it sees the
        // failure.
        gFailCrypt = true;
        gCryptResult = result;
        std::string printed;
        int code = RunModifyInProcess(printed);
        gFailCrypt = false;
        // Each failure raises UserModifyFailed and prints nothing.
        EXPECT_EQ(code, static_cast<int>(ErrorCode::UserModifyFailed)) << (result ? result : "null");
        EXPECT_EQ(printed, "");
    }
    // None of the four passes ran usermod or wrote a log line.
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());
    EXPECT_EQ(sandbox.Log(), "");
    // The same request with a working crypt does run usermod.
    std::string printed;
    // gUserList and gCGIData still hold the last pass's values, so this call repeats the request
    // with the real crypt_r. It returns normally and runs the fake once.
    EXPECT_EQ(RunModifyInProcess(printed), -1);
    EXPECT_EQ(sandbox.Recorded("usermod").size(), 1u);
    // Undoes the setup in reverse order.
    CloseWorkDirectory();
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
}

// ---- the change form ----------------------------------------------------------

const std::string kScriptOpen = "<SCRIPT language=\"JavaScript\">\n<!--\n";
// Marks the end of the script block; FormOf cuts the page there.
const std::string kScriptClose = "//-->\n</SCRIPT>\n\n";

// The page after its script block.
std::string FormOf(const std::string &page)
{
    // A page without the marker gives "", which then fails to match any expected form.
    size_t end = page.find(kScriptClose);
    EXPECT_NE(end, std::string::npos);
    return end == std::string::npos ? "" : page.substr(end + kScriptClose.size());
}

struct FormValues {
    // Each field holds text the form must show, already escaped; the option fields hold lines
    // built by Option.
    std::string systemUid, name, uid, groupOptions, gcos, dir, shellOptions;
};

std::string ExpectedForm(const FormValues &v)
{
    // The whole page after the script block, through the footer, with the given values in their
    // places.
    return "<FORM ACTION=\"./quorvel.cgi\" METHOD=\"POST\" NAME=\"form\">\n"
           "<INPUT TYPE=\"HIDDEN\" NAME=\"COMMAND\" VALUE=\"TOBEMOD\">\n"
           "<INPUT TYPE=\"HIDDEN\" NAME=\"SYSTEM_UID\" VALUE=\"" + v.systemUid + "\">\n"
           "<TABLE>\n"
           "<CAPTION><FONT SIZE=\"+2\">ユーザー情報変更</CAPTION>\n"
           "<TR><TH><FONT SIZE=\"+1\">ユーザー</FONT></TH>\n"
           "<TH><INPUT TYPE=\"HIDDEN\" NAME=\"NAME\" VALUE=\"" + v.name +
           "\" ><FONT SIZE=\"+1\">" + v.name + "</FONT></TH></TR>\n\n"
           "<TR><TD><INPUT TYPE=\"CHECKBOX\" NAME=\"CHKPASS\">パスワード</TD>\n"
           "<TD><INPUT TYPE=\"PASSWORD\" NAME=\"PASS\" SIZE=\"30\" MAXLENGTH=\"15\"></TD></TR>\n\n"
           "<TR><TD><INPUT TYPE=\"CHECKBOX\" NAME=\"CHKUID\">ユーザーＩＤ</TD>\n"
           "<TD><INPUT TYPE=\"TEXT\" NAME=\"UID\" SIZE=\"30\" MAXLENGTH=\"10\" VALUE=\"" +
           v.uid + "\"></TD></TR>\n\n"
           "<TR><TD><INPUT TYPE=\"CHECKBOX\" NAME=\"CHKGID\">グループＩＤ</TD>\n"
           "<TD><SELECT              NAME=\"GID\" SIZE=\"1\">\n" + v.groupOptions +
           "    </SELECT></TD></TR>\n"
           "<TR><TD><INPUT TYPE=\"CHECKBOX\" NAME=\"CHKGCOS\">コメント</TD>\n"
           "<TD><INPUT TYPE=\"TEXT\" NAME=\"GCOS\" SIZE=\"30\" MAXLENGTH=\"20\" VALUE=\"" +
           v.gcos + "\"></TD></TR>\n\n"
           "<TR><TD><INPUT TYPE=\"CHECKBOX\" NAME=\"CHKDIR\">ホームディレクトリー</TD>\n"
           "<TD><INPUT TYPE=\"TEXT\" NAME=\"DIR\" SIZE=\"30\" MAXLENGTH=\"30\" VALUE=\"" +
           v.dir + "\"></TD></TR>\n\n"
           "<TR><TD><INPUT TYPE=\"CHECKBOX\" NAME=\"CHKSHELL\">ログインシェル</TD>\n"
           "<TD><SELECT              NAME=\"SHELL\" SIZE=\"1\">\n" + v.shellOptions +
           "    </SELECT></TD></TR>\n"
           "<TR><TD COLSPAN=\"2\" ALIGN=\"RIGHT\">\n"
           "<INPUT TYPE=\"BUTTON\" VALUE=\" 変 更 \" onClick=\"CheckModData()\">\n"
           "<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \"></TD></TR>\n\n"
           "</TABLE>\n</FORM>\n" + PageFooter();
}

std::string Option(const std::string &value, bool selected = false)
{
    // An unselected option keeps the blank before ">". For example, Option("taro") gives "
    // <OPTION VALUE=\"taro\" >taro" and a newline, while Option("taro", true) gives "...
    // SELECTED>taro".
    return "      <OPTION VALUE=\"" + value + "\" " + (selected ? "SELECTED" : "") + ">" +
           value + "\n";
}

// The five shells the form lists after the account's current shell, in order SHELL1 to SHELL5.
const char kShellConfig[] =
    "SHELL1=/bin/bash\nSHELL2=/bin/sh\nSHELL3=/bin/zsh\nSHELL4=/bin/csh\nSHELL5=/bin/false\n";
const std::string kFiveShells = Option("/bin/bash") + Option("/bin/sh") + Option("/bin/zsh") +
                                Option("/bin/csh") + Option("/bin/false");

CgiResult PostForm(const Sandbox &sandbox, const std::string &name)
{
    // The request that the modify list's form sends for a chosen account.
    return Post(sandbox, "COMMAND=WILLBEMOD&NAME=" + FormEncode(name));
}

TEST(ModifyForm, ShowsTheAccountsCurrentValues)
{
    Sandbox sandbox;
    FillSandbox(sandbox);
    // SYSTEMGID 500 leaves devs (1500) and taro (1001) as the groups above the bound.
    sandbox.WriteConfig(std::string("SYSTEMUID=500\nSYSTEMGID=500\n") + kShellConfig);
    // taro's group lies above the bound: first and selected, then again in
    // name order.
    CgiResult taro = PostForm(sandbox, "taro");
    EXPECT_EQ(taro.status, 0);
    // The page begins with the staff header, followed at once by the script block.
    EXPECT_EQ(taro.out.substr(0, PageHeader(kStaff).size() + kScriptOpen.size()),
              PageHeader(kStaff) + kScriptOpen);
    // The shell list shows the current shell first and selected, then the five configured ones.
    EXPECT_EQ(FormOf(taro.out),
              ExpectedForm({"500", "taro", "1001",
                            Option("taro", true) + Option("devs") + Option("taro"),
                            "Taro Yamada", "/home/taro",
                            Option("/bin/bash", true) + kFiveShells}));
    // The form of a protected account is refused: by its ID, or by its
    // group (hanako's users, 100).
    for (const char *name : {"root", "hanako"})
        EXPECT_EQ(PostForm(sandbox, name).out,
                  MessagePage(std::string("ユーザー(") + name +
                              ")は変更が禁止されているユーザーです。"));
}

TEST(ModifyForm, OverflowGroupAndNumericNamesOfOtherIdsLeftOut)
{
    Sandbox sandbox;
    FillSandboxWithOverflowIds(sandbox);
    // "1500" is a group named with another group's number (devs), at gid 1700. It is left out,
    // along with nogroup (65534).
    sandbox.WriteGroup(std::string(kGroup) + "0:x:1600:\nnogroup:x:65534:\n1500:x:1700:\n");
    sandbox.WriteConfig(std::string("SYSTEMUID=500\nSYSTEMGID=500\n") + kShellConfig);
    // kenta's group "0" stays his current, selected value.
    EXPECT_EQ(FormOf(PostForm(sandbox, "kenta").out),
              ExpectedForm({"500", "kenta", "1003",
                            Option("0", true) + Option("devs") + Option("taro"),
                            "", "/home/kenta", Option("/bin/sh", true) + kFiveShells}));
}

TEST(ModifyForm, NameTheCacheLacksAndAbsentConfiguration)
{
    // No configuration is written, so there are no bounds and no shells.
    Sandbox sandbox;
    FillSandbox(sandbox);
    // The group of ID 0 comes first; no bound offers every other group.
    const std::string everyGroup = Option("daemon") + Option("devs") + Option("edge") +
                                   Option("taro") + Option("users");
    // The five shell slots print as empty options when SHELL1 to SHELL5 are unset.
    const std::string emptyShells = Option("") + Option("") + Option("") + Option("") + Option("");
    // An unknown name still gets a form, with uid "0", an empty comment and home, and an empty
    // SYSTEM_UID.
    EXPECT_EQ(FormOf(PostForm(sandbox, "ghost").out),
              ExpectedForm({"", "ghost", "0", Option("root", true) + everyGroup, "", "",
                            Option("", true) + emptyShells}));
    // Without a group 0 the first option is empty.
    sandbox.WriteGroup("users:x:100:\n");
    EXPECT_EQ(FormOf(PostForm(sandbox, "ghost").out),
              ExpectedForm({"", "ghost", "0", Option("", true) + Option("users"), "", "",
                            Option("", true) + emptyShells}));
}

TEST(ModifyForm, EscapesEveryInsertedText)
{
    Sandbox sandbox;
    // The name, comment, home and shell hold &, <, >, " or ', and uid 4294967294 lies above the
    // signed range.
    sandbox.WritePasswd("a&b:x:4294967294:600:<Taro> \"T\":/home/a'b:/bin/s&h\n");
    sandbox.WriteGroup("g<1>:x:600:\n");
    // SYSTEMUID "0500" appears verbatim in the hidden field, and SHELL1 is escaped like the
    // account values.
    sandbox.WriteConfig("SYSTEMUID=0500\nSHELL1=/bin/\"x\"\n");
    EXPECT_EQ(FormOf(PostForm(sandbox, "a&b").out),
              ExpectedForm({"0500", "a&amp;b", "4294967294",
                            Option("g&lt;1&gt;", true) + Option("g&lt;1&gt;"),
                            "&lt;Taro&gt; &quot;T&quot;", "/home/a&#39;b",
                            Option("/bin/s&amp;h", true) + Option("/bin/&quot;x&quot;") +
                                Option("") + Option("") + Option("") + Option("")}));
}

TEST(ModifyForm, NoNameGivesCode112Only)
{
    Sandbox sandbox;
    FillSandbox(sandbox);
    // The same page comes back for an absent NAME and for an empty one.
    const std::string page = MessagePage("ユーザーが選択されていません<BR>\n");
    EXPECT_EQ(Post(sandbox, "COMMAND=WILLBEMOD").out, page);
    EXPECT_EQ(Post(sandbox, "COMMAND=WILLBEMOD&NAME=").out, page);
}

// The script block holds the five checks of the change form, in order.
TEST(ModifyForm, ScriptBlockHoldsTheFiveChecksInOrder)
{
    Sandbox sandbox;
    FillSandbox(sandbox);
    const std::string page = PostForm(sandbox, "taro").out;
    size_t open = page.find(kScriptOpen);
    size_t close = page.find(kScriptClose);
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // Only the text between the two markers.
    const std::string script = page.substr(open + kScriptOpen.size(), close - open - kScriptOpen.size());
    std::vector<std::string> functions;
    const std::string head = "\nfunction ";
    // Each "\nfunction " starts a definition, and its name runs up to the "()\n" that follows.
    for (size_t at = script.find(head); at != std::string::npos; at = script.find(head, at + 1)) {
        size_t start = at + head.size();
        functions.push_back(script.substr(start, script.find("()\n", start) - start));
    }
    // The function names in page order.
    EXPECT_EQ(functions, (std::vector<std::string>{"CheckPass", "ChkUid", "ChkGcos", "ChkDir",
                                                   "CheckModData"}));
}

}  // namespace
