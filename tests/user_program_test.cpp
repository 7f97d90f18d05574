// The self-service program as a whole: dispatch, start page, forms,
// error pages and the log writer's tags.
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"
#include "user.h"

// The expected pages in this file repeat these strings, so they must change together.
const char kVersionString[] = "quorvel ver.1.5 user version ";
const char kCgiName[] = "quorvel2.cgi";

namespace {

const std::string kHeader = PageHeader("quorvel ver.1.5 user version ");
const std::string kBack = BackLink("quorvel2.cgi");

// Unlike the password tests, no "<BR>\n" is added here, so callers include their own breaks. Only
// the start page passes backLink as false.
std::string MessagePage(const std::string &message, bool backLink = true)
{
    return kHeader + message + (backLink ? kBack : "") + PageFooter();
}

const std::string kStartPage =
    MessagePage("<CENTER>\n<IMG SRC=\"logo.gif\">\n</CENTER>\n<BR>\n", false);

// The request data is echoed into the page with '&' escaped as "&amp;". For a GET carrying PASS,
// the echo stops at "PASS=" and the value is not shown.
std::string UnknownCommandPage(const std::string &shown)
{
    return MessagePage("未実装の命令です<BR>\n" + shown + "\n<BR>\n");
}

// The request has only a method, with no query and no body. It is used for the missing-data, HEAD
// and PUT cases.
CgiRequest Method(const std::string &method)
{
    CgiRequest request;
    request.method = method;
    return request;
}

class UserProgram : public ::testing::Test {
  protected:
    // Every test has a fake usermod that exits 0, so tests can assert that a refused request never
    // ran it.
    void SetUp() override
    {
        usermod = sandbox.FakeCommand("usermod", 0);
        sandbox.WriteConfig("USERMOD=" + usermod + "\n");
    }
    CgiResult Run(const CgiRequest &request)
    {
        CgiResult result = RunCgi(sandbox, kUserProgram, request);
        EXPECT_EQ(result.status, 0);
        return result;
    }
    Sandbox sandbox;
    std::string usermod;
};

TEST_F(UserProgram, StartPageHasNoBackLink)
{
    EXPECT_EQ(Run(CgiRequest::Get("")).out, kStartPage);
    EXPECT_EQ(Run(CgiRequest::Get("COMMAND=DEFAULT")).out, kStartPage);
    EXPECT_EQ(Run(CgiRequest::Post("COMMAND=DEFAULT")).out, kStartPage);
}

// The core's check of where a POST comes from holds here too.
TEST_F(UserProgram, CrossSitePostIsRefused)
{
    const std::string refused = MessagePage("他のサイトから送られた要求は受け付けません。<BR>\n");
    // A POST whose Origin or Referer host differs from HTTP_HOST gets the refusal page. A POST
    // whose Origin host matches HTTP_HOST gets the start page.
    CgiRequest post = CgiRequest::Post("COMMAND=PASSWD&NAME=root&PASS=x&NEWPASS=y");
    post.env = {{"HTTP_HOST", "www.example"}, {"HTTP_ORIGIN", "http://evil.example"}};
    EXPECT_EQ(Run(post).out, refused);
    post.env = {{"HTTP_HOST", "www.example"}, {"HTTP_REFERER", "http://evil.example/x"}};
    EXPECT_EQ(Run(post).out, refused);
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());

    CgiRequest start = CgiRequest::Post("COMMAND=DEFAULT");
    start.env = {{"HTTP_HOST", "www.example"}, {"HTTP_ORIGIN", "https://www.example"}};
    EXPECT_EQ(Run(start).out, kStartPage);
}

TEST_F(UserProgram, EachCommandBelongsToOneMethod)
{
    // The cases show that PASSWD and FORWARD are accepted only by POST and the form pages only by
    // GET. DEFAULT matches only in upper case, and DEL_LOCK, VIEW or a missing COMMAND count as
    // unknown. HEAD and PUT echo nothing.
    const struct {
        CgiRequest request;
        const char *shown;
    } cases[] = {
        {CgiRequest::Get("COMMAND=PASSWD&NAME=a&PASS=secret"), "COMMAND=PASSWD&amp;NAME=a&amp;PASS="},
        {CgiRequest::Get("COMMAND=FORWARD"), "COMMAND=FORWARD"},
        {CgiRequest::Post("COMMAND=PASS_FRM"), "COMMAND=PASS_FRM"},
        {CgiRequest::Post("COMMAND=FRD_FRM"), "COMMAND=FRD_FRM"},
        {CgiRequest::Get("COMMAND=default"), "COMMAND=default"},
        {CgiRequest::Post("COMMAND=default"), "COMMAND=default"},
        {CgiRequest::Get("COMMAND=DEL_LOCK"), "COMMAND=DEL_LOCK"},
        {CgiRequest::Get("COMMAND=VIEW"), "COMMAND=VIEW"},
        {CgiRequest::Get("NAME=a"), "NAME=a"},
        {Method("HEAD"), ""},
        {Method("PUT"), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Run(c.request).out, UnknownCommandPage(c.shown))
            << c.request.method.value() << " " << c.request.query.value_or(c.request.body);
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());
    EXPECT_EQ(sandbox.Log(), "");
}

TEST_F(UserProgram, NoRootGivesItsPageForEveryCommand)
{
    const std::string page = MessagePage("root権限を得ることができませんでした<BR>\n"
                                         "quorvelのインストールが不完全です。<BR>\n<BR>\n");
    for (CgiRequest request :
         {CgiRequest::Get(""), CgiRequest::Get("COMMAND=PASS_FRM"),
          CgiRequest::Get("COMMAND=FRD_FRM"), CgiRequest::Get("COMMAND=BOGUS"),
          CgiRequest::Post("COMMAND=PASSWD&NAME=root&PASS=x&NEWPASS=y"),
          CgiRequest::Post("COMMAND=FORWARD&NAME=root&PASS=x&SELECT=RESET")}) {
        // With a non-root uid, even the start page and an unknown command get this page, so the
        // root check comes before dispatch.
        request.runAsUid = 65534;
        EXPECT_EQ(Run(request).out, page) << request.query.value_or(request.body);
    }
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());
    EXPECT_EQ(sandbox.Log(), "");
}

TEST_F(UserProgram, OutsideAWebServerOnlyTheNoticeIsPrinted)
{
    // A default request sets no method at all. The program then prints only this notice, with no
    // page header.
    CgiRequest request;
    EXPECT_EQ(Run(request).out,
              "quorvel ver.1.5 user version はCGIプログラムです。"
              "コマンドラインがら動かすことはできません。\n");
}

TEST_F(UserProgram, MissingRequestDataGivesItsPage)
{
    const std::string page = MessagePage("CGIのエラーです。データの長さが設定されていません。\n<BR>\n");
    // A GET with no query and a POST with a length of "0" both get this page. The empty query in
    // StartPageHasNoBackLink is still accepted as present.
    EXPECT_EQ(Run(Method("GET")).out, page);
    CgiRequest post = CgiRequest::Post("COMMAND=DEFAULT");
    post.contentLength = "0";
    EXPECT_EQ(Run(post).out, page);
}

// The part of a form page after its script block.
std::string AfterScripts(const std::string &page)
{
    // If the marker is missing, an empty string comes back, so the comparison fails with a
    // readable diff instead of substr reading past the end.
    const std::string end = "//-->\n</SCRIPT>\n\n";
    size_t at = page.find(end);
    return at == std::string::npos ? "" : page.substr(at + end.size());
}

const std::string kSeparator =
    "/*---------------------------------------------------------------------------*/\n";

TEST_F(UserProgram, PasswordForm)
{
    const std::string page = Run(CgiRequest::Get("COMMAND=PASS_FRM")).out;
    const std::string scripts = kHeader + "<SCRIPT language=\"JavaScript\">\n<!--\n" + kSeparator +
                                "function CheckNewPass()\n//パスワード検査\n"
                                "//戻り値    true  : OK\n//          false : NG\n{";
    // Only the opening of the first script function, the start of the second, and the script end
    // are compared. The function bodies are free to change, but the form markup after the scripts
    // must match exactly.
    EXPECT_EQ(page.substr(0, scripts.size()), scripts);
    EXPECT_NE(page.find("}\n" + kSeparator + "function CheckPassWD()\n//入力データ検査\n{"),
              std::string::npos);
    EXPECT_NE(page.find("}\n" + kSeparator + "//-->\n</SCRIPT>\n\n"), std::string::npos);
    EXPECT_EQ(AfterScripts(page),
              "<FORM ACTION=\"./quorvel2.cgi\" METHOD=\"POST\" NAME=\"form\">\n"
              "<INPUT TYPE=\"HIDDEN\" NAME=\"COMMAND\" VALUE=\"PASSWD\">\n\n"
              "<TABLE>\n<CAPTION><FONT SIZE=\"+2\">パスワード変更</CAPTION>\n\n"
              "<TR><TD NOWRAP>アカウント</TD>\n"
              "<TD><INPUT TYPE=\"TEXT\"   NAME=\"NAME\"     SIZE=\"30\" MAXLENGTH=\"10\" ></TD></TR>\n\n"
              "<TR><TD NOWRAP>現パスワード</TD>\n"
              "<TD><INPUT TYPE=\"PASSWORD\" NAME=\"PASS\"     SIZE=\"30\" MAXLENGTH=\"15\" ></TD></TR>\n\n"
              "<TR><TD NOWRAP>新パスワード</TD>\n"
              "<TD><INPUT TYPE=\"PASSWORD\" NAME=\"NEWPASS\"     SIZE=\"30\" MAXLENGTH=\"15\" ></TD></TR>\n\n"
              "<TR><TD COLSPAN=\"2\"  ALIGN=\"RIGHT\">\n"
              "<INPUT TYPE=\"BUTTON\" VALUE=\" 変 更 \" onClick=\"CheckPassWD()\">\n"
              "<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \">\n\n"
              "</TABLE>\n</FORM>\n" +
                  PageFooter());
}

TEST_F(UserProgram, ForwardingForm)
{
    const std::string page = Run(CgiRequest::Get("COMMAND=FRD_FRM")).out;
    const std::string scripts = kHeader + "<SCRIPT language=\"JavaScript\">\n<!--\n" + kSeparator +
                                "function CheckFrdName()\n//転送先検査\n"
                                "//戻り値    true  : OK\n//          false : NG\n{";
    // The same three-part check as the password form, with the forwarding page's two functions.
    EXPECT_EQ(page.substr(0, scripts.size()), scripts);
    EXPECT_NE(page.find("}\n" + kSeparator + "function CheckForward()\n//入力データ検査\n{"),
              std::string::npos);
    EXPECT_NE(page.find("}\n" + kSeparator + "//-->\n</SCRIPT>\n\n"), std::string::npos);
    EXPECT_EQ(AfterScripts(page),
              "<FORM ACTION=\"./quorvel2.cgi\" METHOD=\"POST\" NAME=\"form\">\n"
              "<INPUT TYPE=\"HIDDEN\" NAME=\"COMMAND\" VALUE=\"FORWARD\">\n\n"
              "<TABLE>\n<CAPTION><FONT SIZE=\"+2\">メール転送設定</CAPTION>\n"
              "<TR><TD NOWRAP>アカウント</TD>\n"
              "<TD><INPUT TYPE=\"TEXT\"     NAME=\"NAME\"  SIZE=\"30\" MAXLENGTH=\"10\"></TD></TR>\n\n"
              "<TR><TD NOWRAP>パスワード</TD>\n"
              "<TD><INPUT TYPE=\"PASSWORD\" NAME=\"PASS\"  SIZE=\"30\" MAXLENGTH=\"15\"></TD></TR>\n\n"
              "<TR><TD NOWRAP><INPUT TYPE=\"RADIO\" NAME=\"SELECT\" VALUE=\"SET\" CHECKED>転送設定</TD>\n"
              "<TD><INPUT TYPE=\"TEXT\"     NAME=\"EMAIL\" SIZE=\"30\" MAXLENGTH=\"50\"></TR>\n\n"
              "<TR><TD><BR></TD>\n"
              "<TD NOWRAP><INPUT TYPE=\"CHECKBOX\" NAME=\"KEEP\" VALUE=\"1\"> メールをサーバに残す</TD></TR>\n\n"
              "<TR><TD COLSPAN=\"2\"><INPUT TYPE=\"RADIO\" NAME=\"SELECT\" VALUE=\"RESET\">転送設定を解除する</TD></TR>\n\n"
              "<TR><TD COLSPAN=\"2\" ALIGN=\"RIGHT\">\n"
              "<INPUT TYPE=\"BUTTON\" VALUE=\" 変 更 \" onClick=\"CheckForward()\">\n"
              "<INPUT TYPE=\"RESET\" VALUE=\"中 止 \">\n\n"
              "</TABLE>\n</FORM>\n" +
                  PageFooter());
}

time_t FixedClock()
{
    return 1711980300;  // 2024-04-01 14:05 UTC
}

TEST(UserLog, TagFollowsTheCommand)
{
    Sandbox sandbox;
    // The working directory is saved so it can be restored at the end, because chdir affects the
    // whole test process. getcwd with a null buffer allocates the string, hence the free.
    char *cwd = getcwd(nullptr, 0);
    const std::string saved = cwd;
    free(cwd);
    ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
    OpenWorkDirectory();
    // With TZ set to UTC and applied by tzset, the fixed clock formats to the same time on every
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
    gClock = FixedClock;

    // PASSWD is tagged CPAS and FORWARD is tagged FORD, and a missing address leaves an empty
    // field. A lowercase or empty command writes neither tag nor account, so the line starts at
    // the address. The timestamp is 16 characters, matching the length checked in the password
    // test.
    const struct {
        const char *command;
        const char *address;  // null: REMOTE_ADDR absent
        const char *line;
    } cases[] = {
        {"PASSWD", "192.0.2.7", "CPAS,user1,192.0.2.7,2024/04/01 14:05\n"},
        {"FORWARD", "192.0.2.7", "FORD,user1,192.0.2.7,2024/04/01 14:05\n"},
        {"FORWARD", nullptr, "FORD,user1,,2024/04/01 14:05\n"},
        {"passwd", "192.0.2.7", "192.0.2.7,2024/04/01 14:05\n"},
        {"", "192.0.2.7", "192.0.2.7,2024/04/01 14:05\n"},
    };
    for (const auto &c : cases) {
        // Deleting the log before each case means Log() holds only that case's line.
        unlink("quorvel.log");
        gCGIData.clear();
        gCGIData["COMMAND"] = c.command;
        if (c.address)
            gCGIData["REMOTE_ADDR"] = c.address;
        EXPECT_TRUE(WriteUserLog("user1")) << c.command;
        EXPECT_EQ(sandbox.Log(), c.line) << c.command;
    }
    // The real clock is restored so later tests in this process see the actual time.
    gClock = [] { return time(nullptr); };
    EXPECT_EQ(chdir(saved.c_str()), 0);
}

}  // namespace
