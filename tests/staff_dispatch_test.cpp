// Dispatch of quorvel: which page each request method and COMMAND reaches,
// the page of an unknown command, and the page of a program that cannot
// become root.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"
#include "staff.h"

// Both are defined at namespace scope outside the anonymous namespace, so they have external
// linkage, unlike everything below.
const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

const std::string kVersion = kVersionString;

// Builds the whole expected page for a command the program does not handle, byte for byte. `shown`
// must already be escaped. For example, `shown` "COMMAND=VIEW" gives the header, the message line,
// "COMMAND=VIEW", "\n<BR>\n", the back link and the footer.
std::string UnknownCommandPage(const std::string &shown)
{
    return PageHeader(kVersion) + "未実装の命令です<BR>\n" + shown + "\n<BR>\n" +
           BackLink("quorvel.cgi") + PageFooter();
}

// The expected page when the program cannot become root. It is built once during static
// initialisation and compared whole in `WithoutRootEveryRequestGetsTheSameRefusal`.
const std::string kNoRootPage = PageHeader(kVersion) +
                                "root権限を得ることができませんでした<BR>\n"
                                "quorvelのインストールが不完全です。<BR>\n<BR>\n" +
                                BackLink("quorvel.cgi") + PageFooter();

// True when the handler is still the placeholder that raises code 111.
// Runs it in this process with empty form data and caches, its output
// thrown away; with no command paths configured it cannot change anything.
bool IsPlaceholder(const std::function<void()> &handler)
{
    // Clears the form data so the handler sees no fields, whatever an earlier call left there.
    gCGIData.clear();
    // Flushes before the redirect so that output already buffered by the test still reaches the
    // real stdout and not /dev/null.
    fflush(stdout);
    // Keeps a duplicate of descriptor 1 so stdout can be put back after the handler runs.
    int saved = dup(STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
    // Stays false when the handler returns normally or throws an ErrorCode other than
    // UnknownCommand.
    bool placeholder = false;
    try {
        handler();
    } catch (ErrorCode code) {
        placeholder = code == ErrorCode::UnknownCommand;
    }
    // Flushes while descriptor 1 still points at /dev/null, so the handler's buffered page is
    // discarded rather than printed after the restore.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return placeholder;
}

// One row of the routing table: the request to send and how to tell that the intended page
// answered it.
struct Route {
    const char *method;
    const char *request;         // query or body
    const char *marker;          // a text only the reached page prints
    // Called directly in the test process by `IsPlaceholder`, not through the CGI program. It only
    // decides whether the marker can be expected at all.
    std::function<void()> handler;
};

// gtest builds a new fixture for each test, so each test starts from its own sandbox with the
// accounts and configuration written in SetUp.
class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                            "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n");
        sandbox.WriteGroup("root:x:0:\nusers:x:1000:\n");
        // Every command path points at a fake. `CrossSitePostsAreRefused` later replaces this
        // configuration with fakes created with 0 instead of 1.
        sandbox.WriteConfig("SYSTEMUID=500\nSYSTEMGID=500\n"
                            "USERADD=" + sandbox.FakeCommand("useradd", 1) + "\n"
                            "USERMOD=" + sandbox.FakeCommand("usermod", 1) + "\n"
                            "USERDEL=" + sandbox.FakeCommand("userdel", 1) + "\n"
                            "GROUPADD=" + sandbox.FakeCommand("groupadd", 1) + "\n"
                            "GROUPDEL=" + sandbox.FakeCommand("groupdel", 1) + "\n");
    }

    // Chooses the Post or Get builder, then overwrites the method. For example, "HEAD" or
    // lowercase "post" does not equal "POST", so it gets a GET-built request sent with that exact
    // method string.
    CgiResult Send(const std::string &method, const std::string &request)
    {
        CgiRequest cgi = method == "POST" ? CgiRequest::Post(request) : CgiRequest::Get(request);
        cgi.method = method;
        return RunCgi(sandbox, kStaffProgram, cgi);
    }

    Sandbox sandbox;
};

TEST_F(Dispatch, EachCommandReachesItsPage)
{
    const Route routes[] = {
        // POST: what the forms send.
        {"POST", "COMMAND=WILLBEDEL", "<CAPTION><B><FONT SIZE=\"+1\">ユーザーを削除しました。",
         [] { DeleteUsers(""); }},
        {"POST", "COMMAND=WILLBEADD&NAME=root", "ユーザー名(root)はすでに登録されています。",
         AddUser},
        {"POST", "COMMAND=WILLBEMOD&NAME=alice", "VALUE=\"TOBEMOD\"", PrintUserModifyForm},
        {"POST", "COMMAND=TOBEMOD&NAME=alice", "ユーザー情報変更に失敗しました。", ModifyUser},
        {"POST", "COMMAND=GP_WILLBEADD&GNAME=root", "グループ名(root)はすでに登録されています。",
         AddGroup},
        {"POST", "COMMAND=GP_WILLBEDEL", "<CAPTION><B><FONT SIZE=\"+1\">グループを削除しました。",
         [] { DeleteGroups(""); }},
        {"POST", "COMMAND=DEFAULT", "<CAPTION><FONT SIZE=\"+2\">ユーザー一覧</FONT></CAPTION>",
         [] { PrintUserList(ListMode::View); }},
        // GET: what links request.
        {"GET", "COMMAND=VIEW", "<CAPTION><FONT SIZE=\"+2\">ユーザー一覧</FONT></CAPTION>",
         [] { PrintUserList(ListMode::View); }},
        {"GET", "COMMAND=ADD", "<CAPTION><FONT SIZE=\"+2\">ユーザー登録</CAPTION>",
         PrintUserAddForm},
        {"GET", "COMMAND=MOD", "<CAPTION><FONT SIZE=\"+2\">ユーザー情報変更</FONT></CAPTION>",
         [] { PrintUserList(ListMode::Modify); }},
        {"GET", "COMMAND=DEL", "<CAPTION><FONT SIZE=\"+2\">ユーザー削除</FONT></CAPTION>",
         [] { PrintUserList(ListMode::Delete); }},
        {"GET", "COMMAND=GVIEW", "<CAPTION><FONT SIZE=\"+1\"><B>グループ一覧</B>",
         [] { PrintGroupList(ListMode::View); }},
        {"GET", "COMMAND=GADD", "<CAPTION><FONT SIZE=\"+2\">グループ登録</CAPTION>",
         PrintGroupAddForm},
        {"GET", "COMMAND=GDEL", "<CAPTION><FONT SIZE=\"+2\"><B>グループ削除</B>",
         [] { PrintGroupList(ListMode::Delete); }},
        {"GET", "COMMAND=DEFAULT", "<CAPTION><FONT SIZE=\"+2\">ユーザー一覧</FONT></CAPTION>",
         [] { PrintUserList(ListMode::View); }},
        {"GET", "", "<CAPTION><FONT SIZE=\"+2\">ユーザー一覧</FONT></CAPTION>",
         [] { PrintUserList(ListMode::View); }},
    };
    // Collects, as " METHOD request;" pieces, the routes whose handler is still the placeholder,
    // for the skip message.
    std::string unbuilt;
    for (const Route &route : routes) {
        SCOPED_TRACE(std::string(route.method) + " " + route.request);
        CgiResult result = Send(route.method, route.request);
        // The program is expected to exit 0 on every route, the unknown-command page included.
        EXPECT_EQ(result.status, 0);
        // Runs after `Send`, so the handler's in-process run cannot affect the page already
        // captured.
        if (IsPlaceholder(route.handler)) {
            // The page does not exist yet: both a routed and an unrouted
            // command end with code 111, so only the page is checked.
            const std::string request = *route.request ? route.request : "COMMAND=DEFAULT";
            EXPECT_EQ(result.out, UnknownCommandPage(EscapeHtmlValue(request)));
            unbuilt += std::string(" ") + route.method + " " + route.request + ";";
            continue;
        }
        // The marker is checked only for built pages. The failure message also prints the whole
        // page, which helps spot a wrong route.
        EXPECT_NE(result.out.find(route.marker), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("未実装の命令です"), std::string::npos);
    }
    // The skip comes after every route is checked, so expectations that already failed above still
    // fail the test.
    if (!unbuilt.empty())
        GTEST_SKIP() << "pages not built yet, routing not observable:" << unbuilt;
}

TEST_F(Dispatch, UnknownOrMisdirectedCommandShowsTheRequest)
{
    // `shown` is the text the page must echo: decoded, HTML-escaped and with each PASS value
    // dropped. For example, "COMMAND=ADD&NAME=a%3Cb&PASS=secret" becomes
    // "COMMAND=ADD&amp;NAME=a&lt;b&amp;PASS=", and "VIEW+" decodes to "VIEW ", which is no known
    // command.
    struct Case {
        const char *method;
        const char *request;
        // Empty for HEAD and lowercase "post": a method other than exact GET or POST is expected
        // to echo nothing.
        const char *shown;
    } cases[] = {
        {"POST", "COMMAND=VIEW", "COMMAND=VIEW"},
        {"POST", "COMMAND=ADD&NAME=a%3Cb&PASS=secret", "COMMAND=ADD&amp;NAME=a&lt;b&amp;PASS="},
        {"GET", "COMMAND=WILLBEADD&PASS=x&NAME=bob", "COMMAND=WILLBEADD&amp;PASS=&amp;NAME=bob"},
        {"GET", "COMMAND=TOBEMOD", "COMMAND=TOBEMOD"},
        {"GET", "COMMAND=", "COMMAND="},
        {"GET", "NAME=alice", "NAME=alice"},
        {"GET", "COMMAND=default", "COMMAND=default"},
        {"GET", "COMMAND=VIEW+", "COMMAND=VIEW "},
        {"GET", "COMMAND=DEL_LOCK", "COMMAND=DEL_LOCK"},
        {"POST", "COMMAND=GVIEW", "COMMAND=GVIEW"},
        // Every separator stays, also one after the last value.
        {"POST", "COMMAND=X&x=1&", "COMMAND=X&amp;x=1&amp;"},
        {"GET", "COMMAND=X&PASS=s&", "COMMAND=X&amp;PASS=&amp;"},
        {"GET", "COMMAND=X&&", "COMMAND=X&amp;&amp;"},
        {"HEAD", "COMMAND=VIEW", ""},
        {"post", "COMMAND=DEFAULT", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.request);
        CgiResult result = Send(c.method, c.request);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, UnknownCommandPage(c.shown));
    }
    // A POST of COMMAND=ADD carrying a name and password must not reach useradd, since ADD is only
    // a GET link.
    EXPECT_TRUE(sandbox.Recorded("useradd").empty());
}

// A POST that a page of another site made a browser send is refused
// before any command; Origin decides, else the scheme and host of Referer.
TEST_F(Dispatch, CrossSitePostsAreRefused)
{
    // Each POST command, and the fake it would run (none for two pages).
    const std::pair<const char *, const char *> posts[] = {
        {"COMMAND=WILLBEDEL&NAME=alice", "userdel"},
        {"COMMAND=WILLBEADD&NAME=newbie&PASS=abc123&SHELL=/bin/sh", "useradd"},
        {"COMMAND=WILLBEMOD&NAME=alice", nullptr},
        {"COMMAND=TOBEMOD&NAME=alice&CHKSHELL=on&SHELL=/bin/bash", "usermod"},
        {"COMMAND=GP_WILLBEADD&GNAME=newgrp", "groupadd"},
        {"COMMAND=GP_WILLBEDEL&GNAME=users", "groupdel"},
        {"COMMAND=DEFAULT", nullptr},
    };
    using Headers = std::map<std::string, std::string>;
    // The host carries a port, so an origin that differs only by the missing port counts as
    // another site.
    const std::string host = "admin.example:8080";
    const struct {
        const char *what;
        Headers headers;
        // Whether each POST command in `posts` should run as usual (true) or get the refusal page
        // (false).
        bool accepted;
    } cases[] = {
        {"same origin", {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "http://" + host}}, true},
        {"same origin, https", {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "https://" + host}}, true},
        {"same origin in capitals",
         {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "HTTPS://ADMIN.EXAMPLE:8080"}}, true},
        {"same-host referer",
         {{"HTTP_HOST", host}, {"HTTP_REFERER", "http://" + host + "/quorvel.cgi?COMMAND=DEL"}},
         true},
        {"same-host referer in capitals, no path",
         {{"HTTP_HOST", host}, {"HTTP_REFERER", "HTTP://Admin.Example:8080"}}, true},
        {"neither header", {{"HTTP_HOST", host}}, true},
        {"neither header nor host", {}, true},
        {"other origin", {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "http://evil.example"}}, false},
        {"null origin", {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "null"}}, false},
        {"empty origin", {{"HTTP_HOST", host}, {"HTTP_ORIGIN", ""}}, false},
        {"other port", {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "http://admin.example"}}, false},
        {"host as a prefix",
         {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "http://" + host + ".evil.example"}}, false},
        {"origin with a path", {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "http://" + host + "/"}},
         false},
        {"other scheme", {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "ftp://" + host}}, false},
        {"origin without a host header", {{"HTTP_ORIGIN", "http://" + host}}, false},
        {"empty host header", {{"HTTP_HOST", ""}, {"HTTP_ORIGIN", "http://"}}, false},
        {"other origin, same-host referer",
         {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "http://evil.example"},
          {"HTTP_REFERER", "http://" + host + "/quorvel.cgi"}},
         false},
        {"other referer", {{"HTTP_HOST", host}, {"HTTP_REFERER", "http://evil.example/f.html"}},
         false},
        {"referer with the host as user",
         {{"HTTP_HOST", host}, {"HTTP_REFERER", "http://" + host + "@evil.example/"}}, false},
        {"referer with the host as a prefix",
         {{"HTTP_HOST", host}, {"HTTP_REFERER", "https://" + host + ".evil.example/x"}}, false},
        {"referer without a scheme", {{"HTTP_HOST", host}, {"HTTP_REFERER", "quorvel.cgi"}},
         false},
        {"empty referer", {{"HTTP_HOST", host}, {"HTTP_REFERER", ""}}, false},
    };
    // Rewrites the configuration with fakes created with 0, so accepted POSTs are expected to
    // reach and record their command.
    sandbox.WriteConfig("SYSTEMUID=500\nSYSTEMGID=500\n"
                        "USERADD=" + sandbox.FakeCommand("useradd", 0) + "\n"
                        "USERMOD=" + sandbox.FakeCommand("usermod", 0) + "\n"
                        "USERDEL=" + sandbox.FakeCommand("userdel", 0) + "\n"
                        "GROUPADD=" + sandbox.FakeCommand("groupadd", 0) + "\n"
                        "GROUPDEL=" + sandbox.FakeCommand("groupdel", 0) + "\n");
    // The exact page every refused POST must get, with nothing else printed.
    const std::string refusal = PageHeader(kVersion) +
                                "他のサイトから送られた要求は受け付けません。<BR>\n" +
                                BackLink("quorvel.cgi") + PageFooter();
    for (const auto &c : cases) {
        for (const auto &post : posts) {
            SCOPED_TRACE(std::string(c.what) + ": " + post.first);
            // Counts are taken before each request because calls accumulate across cases. An
            // accepted POST must add exactly one recorded call and a refused one none.
            const size_t before = post.second ? sandbox.Recorded(post.second).size() : 0;
            // The log is snapshotted so a refused request can be shown to have written nothing.
            const std::string log = sandbox.Log();
            CgiRequest request = CgiRequest::Post(post.first);
            // Replaces the request's environment with just this case's headers. Missing HTTP_HOST
            // is part of the case, not a default.
            request.env = c.headers;
            CgiResult result = RunCgi(sandbox, kStaffProgram, request);
            EXPECT_EQ(result.status, 0);
            if (!c.accepted) {
                EXPECT_EQ(result.out, refusal);
                EXPECT_EQ(sandbox.Log(), log);
            } else {
                EXPECT_NE(result.out, refusal);
            }
            // WILLBEMOD and DEFAULT run no command, so for them only the page is compared.
            if (post.second) {
                EXPECT_EQ(sandbox.Recorded(post.second).size(), before + (c.accepted ? 1 : 0));
            }
        }
    }
    // Links stay open, whatever page they come from.
    CgiRequest link = CgiRequest::Get("COMMAND=DEL");
    // The same hostile headers that refuse a POST must not block a GET link.
    link.env = {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "null"},
                {"HTTP_REFERER", "http://evil.example/"}};
    EXPECT_NE(RunCgi(sandbox, kStaffProgram, link).out.find("ユーザー削除"), std::string::npos);
}

TEST_F(Dispatch, WithoutRootEveryRequestGetsTheSameRefusal)
{
    // Covers every routed command for both methods, plus an unknown command and HEAD, to show the
    // refusal comes before any dispatch.
    const std::pair<const char *, const char *> requests[] = {
        {"POST", "COMMAND=WILLBEDEL&NAME=alice"}, {"POST", "COMMAND=WILLBEADD&NAME=new"},
        {"POST", "COMMAND=WILLBEMOD&NAME=alice"}, {"POST", "COMMAND=TOBEMOD&NAME=alice"},
        {"POST", "COMMAND=GP_WILLBEADD&GNAME=g"}, {"POST", "COMMAND=GP_WILLBEDEL&GNAME=users"},
        {"POST", "COMMAND=DEFAULT"},              {"GET", "COMMAND=VIEW"},
        {"GET", "COMMAND=ADD"},                   {"GET", "COMMAND=MOD"},
        {"GET", "COMMAND=DEL"},                   {"GET", "COMMAND=GVIEW"},
        {"GET", "COMMAND=GADD"},                  {"GET", "COMMAND=GDEL"},
        {"GET", "COMMAND=DEFAULT"},               {"GET", ""},
        {"GET", "COMMAND=NOSUCH"},                {"HEAD", ""},
    };
    for (const auto &request : requests) {
        SCOPED_TRACE(std::string(request.first) + " " + request.second);
        CgiRequest cgi = std::string(request.first) == "POST" ? CgiRequest::Post(request.second)
                                                              : CgiRequest::Get(request.second);
        cgi.method = request.first;
        // Runs the program under a uid other than 0, so it cannot gain root.
        cgi.runAsUid = 65534;
        CgiResult result = RunCgi(sandbox, kStaffProgram, cgi);
        EXPECT_EQ(result.status, 0);
        // The page is the same for every method and command, so nothing request-specific may
        // appear before the root check.
        EXPECT_EQ(result.out, kNoRootPage);
    }
}

}  // namespace
