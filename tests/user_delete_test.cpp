// The user deletion: real userdel in the sandbox, the rows of each
// outcome in request order, the protection bound and the "DEL" lines.
#include <cctype>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

// The version text that PageHeader puts at the top of every page the staff program prints.
const std::string kStaff = "quorvel ver.1.5 staff version ";

// The table opening shared by every expected deletion page. It is present even when no NAME pair
// gives a row, as the heading-only test shows.
const std::string kTop =
    "<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
    "<CAPTION><B><FONT SIZE=\"+1\">ユーザーを削除しました。</FONT></B></CAPTION>\n"
    "<TR BGCOLOR=\"#D0D0FF\"><TH>ユーザー名</TH><TH>結果</TH></TR>\n";

// Builds the whole expected page, with the rows in the order the NAME pairs were posted. Page("")
// is the page that has only the heading.
std::string Page(const std::string &rows)
{
    return PageHeader(kStaff) + kTop + rows + "</TABLE>\n" + PageFooter();
}

// One result row. The name must already be HTML-escaped by the caller, because the expected text
// is compared byte for byte with the program's output.
std::string Row(const std::string &name, const std::string &outcome)
{
    return "<TR BGCOLOR=\"#FFFFFF\"><TD>" + name + "</TD><TD>" + outcome + "</TD></TR>\n";
}
std::string Refused(const std::string &name) { return Row(name, "削除が禁止されているユーザーです"); }
std::string Deleted(const std::string &name) { return Row(name, "削除しました。"); }
std::string Failed(const std::string &name) { return Row(name, "削除できませんでした"); }
// Used where the account was removed but the command's end status or its missing -r left the home
// behind.
std::string HomeLeft(const std::string &name)
{
    return Row(name, "削除しました。ホームディレクトリーは削除できませんでした。");
}

// Uids 0 and 1 are system accounts and edge sits exactly on 500. Each bound case below checks 500
// itself: SYSTEMUID=500 refuses edge but deletes taro at 501. daemon's home is /usr/sbin.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "edge:x:500:500:Edge:/home/edge:/bin/sh\n"
    "taro:x:501:501:Taro:/home/taro:/bin/bash\n"
    "jiro:x:502:502:Jiro:/home/jiro:/bin/bash\n"
    "saburo:x:503:503:Saburo:/home/saburo:/bin/bash\n";
// Every account in kPasswd also appears in group, shadow and gshadow, so the real userdel finds
// each account in all four files.
const char kGroup[] =
    "root:x:0:\ndaemon:x:1:\nedge:x:500:\ntaro:x:501:\njiro:x:502:\nsaburo:x:503:\n";
const char kShadow[] =
    "root:*:19000:0:99999:7:::\n"
    "daemon:*:19000:0:99999:7:::\n"
    "edge:*:19000:0:99999:7:::\n"
    "taro:*:19000:0:99999:7:::\n"
    "jiro:*:19000:0:99999:7:::\n"
    "saburo:*:19000:0:99999:7:::\n";
const char kGshadow[] = "root:*::\ndaemon:*::\nedge:!::\ntaro:!::\njiro:!::\nsaburo:!::\n";

// Call this first: tests that need an extra account rewrite passwd after it, and a later call
// would drop that account again.
void FillSandbox(const Sandbox &sandbox)
{
    sandbox.WritePasswd(kPasswd);
    sandbox.WriteGroup(kGroup);
    sandbox.WriteShadow(kShadow);
    sandbox.WriteGshadow(kGshadow);
}

// names must begin with "&" because it is appended directly after the command pair. An empty
// string posts the command alone.
CgiResult Delete(const Sandbox &sandbox, const std::string &names)
{
    return RunCgi(sandbox, kStaffProgram, CgiRequest::Post("COMMAND=WILLBEDEL" + names));
}

// The names of the log's lines, each checked for the "DEL" format.
std::vector<std::string> LoggedNames(const std::string &log)
{
    // A good line is the tag, the name, the tail and then a 16-character timestamp. The shortest
    // possible line, with an empty name, is 4+11+16 = 31 bytes.
    const std::string tag = "DEL,", tail = ",192.0.2.1,";
    std::vector<std::string> names;
    size_t start = 0;
    // A last line with no newline is reported and ends the scan, so the names collected before it
    // are still returned.
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated log line: " << log.substr(start);
            break;
        }
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        // For example, "DEL,taro," followed by the tail and the stamp is 35 bytes, so nameEnd =
        // 35-16-11 = 8. Lines shorter than 31 bytes get 0 here, which avoids an unsigned underflow
        // and then fails the first check.
        const size_t nameEnd = line.size() >= tag.size() + tail.size() + 16
                                   ? line.size() - 16 - tail.size()
                                   : 0;
        // nameEnd < 4 catches the short lines. The tag, the tail and the stamp are then each
        // checked at their fixed offsets. A bad line is reported and skipped, not counted.
        if (nameEnd < tag.size() || line.compare(0, tag.size(), tag) != 0 ||
            line.compare(nameEnd, tail.size(), tail) != 0 ||
            !IsTimeStamp(line.substr(line.size() - 16))) {
            ADD_FAILURE() << "bad log line: " << line;
            continue;
        }
        // The name is whatever lies between the tag and the tail, so it may be empty or contain
        // commas.
        names.push_back(line.substr(tag.size(), nameEnd - tag.size()));
    }
    return names;
}

using Names = std::vector<std::string>;
using Calls = std::vector<std::vector<std::string>>;

// Runs the real userdel against the sandbox files. taro's, jiro's and saburo's homes are given to
// their own uids, and their deletion follows the order of the rows.
TEST(DeleteUsersReal, RemovesAccountsAndHomesInRowOrder)
{
    Sandbox sandbox;
    FillSandbox(sandbox);
    const struct {
        const char *home;
        uid_t uid;
    } homes[] = {{"/home/taro", 501}, {"/home/jiro", 502}, {"/home/saburo", 503}};
    for (const auto &h : homes) {
        const std::string home = sandbox.root + h.home;
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        WriteFile(home + "/.profile", "# profile\n");
        ASSERT_EQ(chown(home.c_str(), h.uid, h.uid), 0);
        ASSERT_EQ(chown((home + "/.profile").c_str(), h.uid, h.uid), 0);
    }
    // With the bound at 500, edge (uid 500) is protected and every uid above it may be deleted.
    sandbox.WriteConfig("SYSTEMUID=500\nUSERDEL=" + sandbox.WrapCommand("userdel") + "\n");
    // The request order is saburo, edge, taro, not the passwd order. The rows and the log follow
    // the request.
    CgiResult result = Delete(sandbox, "&NAME=saburo&NAME=edge&NAME=taro");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Page(Deleted("saburo") + Refused("edge") + Deleted("taro")));
    // Only the two requested, unprotected accounts are gone. root, daemon, edge and jiro keep
    // their lines in their original order.
    EXPECT_EQ(ReadFile(sandbox.etc + "/passwd"),
              "root:x:0:0:root:/root:/bin/bash\n"
              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "edge:x:500:500:Edge:/home/edge:/bin/sh\n"
              "jiro:x:502:502:Jiro:/home/jiro:/bin/bash\n");
    EXPECT_EQ(ReadFile(sandbox.etc + "/shadow").find("taro"), std::string::npos);
    EXPECT_FALSE(PathExists(sandbox.root + "/home/taro"));
    EXPECT_FALSE(PathExists(sandbox.root + "/home/saburo"));
    // jiro was not requested, so his home and its file are untouched.
    EXPECT_TRUE(PathExists(sandbox.root + "/home/jiro/.profile"));
    // The refused edge writes no "DEL" line. Only the two successful deletions are logged, in row
    // order.
    EXPECT_EQ(LoggedNames(sandbox.Log()), (Names{"saburo", "taro"}));

    // Deleted users are gone from the next request's cache.
    CgiResult again = Delete(sandbox, "&NAME=taro");
    // taro is now unknown, so he gets a refused row and userdel is not run.
    EXPECT_EQ(again.out, Page(Refused("taro")));
}

TEST(DeleteUsersReal, AccountGoneThoughUserdelEndsNonZero)
{
    // userdel removes taro but refuses his home, owned by root, with 12.
    Sandbox sandbox;
    FillSandbox(sandbox);
    // Created by the test process and not chowned, so the home belongs to root rather than taro.
    const std::string home = sandbox.root + "/home/taro";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    sandbox.WriteConfig("SYSTEMUID=500\nUSERDEL=" + sandbox.WrapCommand("userdel") + "\n");
    CgiResult result = Delete(sandbox, "&NAME=taro&NAME=taro&NAME=jiro");
    // The second pair finds taro gone before its userdel: refused, no
    // second line. jiro has no home at all.
    EXPECT_EQ(result.out, Page(HomeLeft("taro") + Refused("taro") + Deleted("jiro")));
    // Even though userdel ended non-zero, taro's passwd line is gone, which is why his row counts
    // as a deletion.
    EXPECT_EQ(ReadFile(sandbox.etc + "/passwd").find("taro"), std::string::npos);
    // The root-owned home survives, matching the HomeLeft row.
    EXPECT_TRUE(PathExists(home));
    // Logged once for each deletion that happened: the duplicate taro pair adds nothing.
    EXPECT_EQ(LoggedNames(sandbox.Log()), (Names{"taro", "jiro"}));
}

// Only a pair whose key is exactly "NAME" yields a row. Other keys, longer keys and lowercase keys
// are all ignored.
TEST(DeleteUsers, NoNamePairPrintsTheHeadingOnly)
{
    Sandbox sandbox;
    FillSandbox(sandbox);
    // The configured fake must never be called in any of these cases.
    sandbox.WriteConfig("USERDEL=" + sandbox.FakeCommand("userdel", 0) + "\n");
    // The empty string posts only the command pair.
    for (const char *rest : {"", "&OTHER=taro", "&NAMES=taro", "&name=taro"}) {
        EXPECT_EQ(Delete(sandbox, rest).out, Page("")) << rest;
    }
    EXPECT_TRUE(sandbox.Recorded("userdel").empty());
    EXPECT_EQ(sandbox.Log(), "");
}

// The protection bound is SYSTEMUID: uids up to and including it are refused. root is refused in
// every case. With no setting or with 0, daemon (uid 1) becomes deletable. With the largest int,
// every account is refused.
TEST(DeleteUsers, ProtectionBound)
{
    const struct {
        const char *config;
        std::string rows;
        Calls calls;
        Names logged;
    } cases[] = {
        // daemon's home /usr/sbin is root's: userdel runs without -r.
        {"SYSTEMUID=500\n", Refused("root") + Refused("daemon") + Refused("edge") + Deleted("taro"),
         {{"-r", "taro"}}, {"taro"}},
        {"", Refused("root") + HomeLeft("daemon") + Deleted("edge") + Deleted("taro"),
         {{"daemon"}, {"-r", "edge"}, {"-r", "taro"}}, {"daemon", "edge", "taro"}},
        {"SYSTEMUID=0\n", Refused("root") + HomeLeft("daemon") + Deleted("edge") + Deleted("taro"),
         {{"daemon"}, {"-r", "edge"}, {"-r", "taro"}}, {"daemon", "edge", "taro"}},
        {"SYSTEMUID=2147483647\n", Refused("root") + Refused("daemon") + Refused("edge") + Refused("taro"),
         {}, {}},
        // The overflow account is protected above any bound.
        {"SYSTEMUID=500\n", Refused("root") + Refused("daemon") + Refused("edge") + Deleted("taro") +
         Refused("nobody"), {{"-r", "taro"}}, {"taro"}},
        {"", Refused("root") + HomeLeft("daemon") + Deleted("edge") + Deleted("taro") +
         Refused("nobody"), {{"daemon"}, {"-r", "edge"}, {"-r", "taro"}},
         {"daemon", "edge", "taro"}},
    };
    // Each case gets a fresh sandbox, so recorded calls and log lines do not carry over between
    // cases.
    for (const auto &c : cases) {
        Sandbox sandbox;
        FillSandbox(sandbox);
        // Adds nobody (uid 65534) after FillSandbox, replacing the passwd it wrote.
        sandbox.WritePasswd(std::string(kPasswd) +
                            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
        sandbox.WriteConfig(std::string(c.config) + "USERDEL=" +
                            sandbox.FakeCommand("userdel", 0) + "\n");
        std::string names = "&NAME=root&NAME=daemon&NAME=edge&NAME=taro";
        // nobody is only requested in the cases whose expected rows include it, so the other cases
        // keep four rows.
        if (c.rows.find("nobody") != std::string::npos)
            names += "&NAME=nobody";
        CgiResult result = Delete(sandbox, names);
        EXPECT_EQ(result.out, Page(c.rows)) << c.config;
        // Each recorded call is the fake's argument list. "-r" is left out for daemon, whose home
        // is root's /usr/sbin.
        EXPECT_EQ(sandbox.Recorded("userdel"), c.calls) << c.config;
        EXPECT_EQ(LoggedNames(sandbox.Log()), c.logged) << c.config;
    }
}

// Each NAME pair gives exactly one row, in order. A name is URL-decoded before it is run and
// HTML-escaped when it is shown.
TEST(DeleteUsers, RowsFollowTheNamePairs)
{
    const struct {
        const char *what;
        std::string names;
        std::string rows;
        Calls calls;
    } cases[] = {
        {"unknown name", "&NAME=ghost", Refused("ghost"), {}},
        {"same name twice", "&NAME=taro&NAME=taro", Deleted("taro") + Deleted("taro"),
         {{"-r", "taro"}, {"-r", "taro"}}},
        {"encoded ampersand", "&NAME=a%26b", Deleted("a&amp;b"), {{"-r", "a&b"}}},
        {"escaped unknown name", "&NAME=%3Cx%22%27%3E", Refused("&lt;x&quot;&#39;&gt;"), {}},
        {"trailing name without value", "&NAME=taro&NAME", Deleted("taro") + Refused(""),
         {{"-r", "taro"}}},
        {"double ampersand", "&NAME=taro&&NAME=jiro", Deleted("taro"), {{"-r", "taro"}}},
        {"other pairs passed over", "&NAME=taro&X=1&NAME=jiro",
         Deleted("taro") + Deleted("jiro"), {{"-r", "taro"}, {"-r", "jiro"}}},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        FillSandbox(sandbox);
        // Adds an account named a&b (uid 600, above the bound) for the encoded-ampersand case.
        std::string passwd = std::string(kPasswd) + "a&b:x:600:600::/home/ab:/bin/sh\n";
        sandbox.WritePasswd(passwd);
        sandbox.WriteConfig("SYSTEMUID=500\nUSERDEL=" + sandbox.FakeCommand("userdel", 0) + "\n");
        EXPECT_EQ(Delete(sandbox, c.names).out, Page(c.rows)) << c.what;
        EXPECT_EQ(sandbox.Recorded("userdel"), c.calls) << c.what;
        Names logged;
        // The log is expected to name each successful call's second argument, which is the user
        // name after "-r".
        for (const auto &call : c.calls)
            logged.push_back(call[1]);
        EXPECT_EQ(LoggedNames(sandbox.Log()), logged) << c.what;
    }
}

// A name holding a control byte would be repeated by the command into
// the web server's log: the whole request is refused before any runs.
TEST(DeleteUsers, ControlBytesInANameRunNothing)
{
    const struct {
        const char *body;
        const char *message;
    } cases[] = {
        {"COMMAND=WILLBEDEL&NAME=taro&NAME=x%0Aquorvel2:+authentication+failure;"
         "+user=x+rhost=198.51.100.77%0Ay",
         "ユーザー名に制御文字（改行など）は使えません。削除できません。"},
        {"COMMAND=WILLBEDEL&NAME=jiro%7F", "ユーザー名に制御文字（改行など）は使えません。削除できません。"},
        {"COMMAND=GP_WILLBEDEL&GNAME=taro&GNAME=a%0Db",
         "グループ名に制御文字（改行など）は使えません。削除できません。"},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        FillSandbox(sandbox);
        // Both commands are configured so that neither refusal can be explained by a missing
        // command.
        sandbox.WriteConfig("SYSTEMUID=500\nSYSTEMGID=500\nUSERDEL=" +
                            sandbox.FakeCommand("userdel", 0) + "\nGROUPDEL=" +
                            sandbox.FakeCommand("groupdel", 0) + "\n");
        const CgiResult result = RunCgi(sandbox, kStaffProgram, CgiRequest::Post(c.body));
        // The refusal is a single message with a back link, not the result table.
        EXPECT_EQ(result.out, PageHeader(kStaff) + c.message + "<BR>\n" +
                                  BackLink("quorvel.cgi") + PageFooter())
            << c.body;
        EXPECT_TRUE(sandbox.Recorded("userdel").empty()) << c.body;
        EXPECT_TRUE(sandbox.Recorded("groupdel").empty()) << c.body;
        EXPECT_EQ(sandbox.Log(), "") << c.body;
    }
}

TEST(DeleteUsers, FailedCommands)
{
    // Without USERDEL every unprotected name fails.
    {
        Sandbox sandbox;
        FillSandbox(sandbox);
        // With no USERDEL, edge is still refused first, so the protection check comes before any
        // look at the command. The others fail and nothing is logged.
        sandbox.WriteConfig("SYSTEMUID=500\n");
        EXPECT_EQ(Delete(sandbox, "&NAME=edge&NAME=taro&NAME=jiro").out,
                  Page(Refused("edge") + Failed("taro") + Failed("jiro")));
        EXPECT_EQ(sandbox.Log(), "");
    }
    // A userdel that fails for the second of three users, as for one
    // that is not there (6): no line, although jiro is gone.
    {
        Sandbox sandbox;
        FillSandbox(sandbox);
        const std::string userdel = sandbox.bin + "/userdel";
        const std::string passwd = sandbox.etc + "/passwd";
        // $2 is the name because $1 is "-r". The script succeeds for every name but jiro; for jiro
        // it removes his passwd line and then ends with 6.
        WriteFile(userdel,
                  "#!/bin/sh\n[ \"$2\" != jiro ] && exit 0\n"
                  "grep -v '^jiro:' '" + passwd + "' > '" + passwd + ".new'\n"
                  "mv '" + passwd + ".new' '" + passwd + "'\nexit 6\n",
                  0755);
        sandbox.WriteConfig("SYSTEMUID=500\nUSERDEL=" + userdel + "\n");
        // A failing end status other than 12 counts as a failure even though the account is gone.
        // The calls for later names still run.
        EXPECT_EQ(Delete(sandbox, "&NAME=taro&NAME=jiro&NAME=saburo").out,
                  Page(Deleted("taro") + Failed("jiro") + Deleted("saburo")));
        EXPECT_EQ(LoggedNames(sandbox.Log()), (Names{"taro", "saburo"}));
    }
    // A stand-in that removes the account and ends with 12 (home not
    // removed) deleted it; one that ends with 12 and leaves it did not.
    {
        Sandbox sandbox;
        FillSandbox(sandbox);
        const std::string userdel = sandbox.bin + "/userdel";
        const std::string passwd = sandbox.etc + "/passwd";
        // jiro ends with 12 and keeps his line. Every other name loses its line and then ends with
        // 12.
        WriteFile(userdel,
                  "#!/bin/sh\n[ \"$2\" = jiro ] && exit 12\n"
                  "grep -v \"^$2:\" '" + passwd + "' > '" + passwd + ".new'\n"
                  "mv '" + passwd + ".new' '" + passwd + "'\nexit 12\n",
                  0755);
        sandbox.WriteConfig("SYSTEMUID=500\nUSERDEL=" + userdel + "\n");
        // Status 12 gives HomeLeft only when the account is really gone afterwards. Otherwise the
        // row is Failed.
        EXPECT_EQ(Delete(sandbox, "&NAME=taro&NAME=jiro").out,
                  Page(HomeLeft("taro") + Failed("jiro")));
        EXPECT_EQ(LoggedNames(sandbox.Log()), (Names{"taro"}));
    }
    // A fake reports every argument it got, so the command runs once
    // per name with exactly "-r" and that name.
    {
        Sandbox sandbox;
        FillSandbox(sandbox);
        // The fake ends with 1 for every name, so both rows fail and nothing is logged.
        sandbox.WriteConfig("SYSTEMUID=500\nUSERDEL=" + sandbox.FakeCommand("userdel", 1) + "\n");
        EXPECT_EQ(Delete(sandbox, "&NAME=taro&NAME=jiro").out,
                  Page(Failed("taro") + Failed("jiro")));
        EXPECT_EQ(sandbox.Recorded("userdel"), (Calls{{"-r", "taro"}, {"-r", "jiro"}}));
        EXPECT_EQ(sandbox.Log(), "");
    }
}

}  // namespace
