// Page frame, message pages, escaping and every error page, byte for byte.
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

// Staff and user versions differ only in one word; kStaff matches the kVersionString defined for
// this binary.
const std::string kStaff = "quorvel ver.1.5 staff version ";
const std::string kUser = "quorvel ver.1.5 user version ";

std::string MessagePage(const std::string &version, const std::string &cgi,
                        const std::string &body)
{
    // The expected message page is the header, then the body and the back link to the given CGI
    // name, then the footer.
    return PageHeader(version) + body + BackLink(cgi) + PageFooter();
}

TEST(EscapeHtmlValue, ReplacesTheFiveCharactersOnly)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"あいう 123\n", "あいう 123\n"},
        {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
        {"&amp;", "&amp;amp;"},
        {"a\tb/c=d", "a\tb/c=d"},
        // The codes of the five plus 64 and plus 128 stay as they are.
        {"fbg|~\xA6\xA2\xA7\xBC\xBE", "fbg|~\xA6\xA2\xA7\xBC\xBE"},
        {"<a href='x'>&</a>", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;"},
        // Eight bytes a test: a character in each place of a word, after
        // a plain word, and in the bytes past the last whole word.
        {"abcdefgh&bcdefgh", "abcdefgh&amp;bcdefgh"},
        {"abcdefghabcdefg>", "abcdefghabcdefg&gt;"},
        {"abcdefghabcdefghab'", "abcdefghabcdefghab&#39;"},
        {"abcdefgh\"", "abcdefgh&quot;"},
        {"abcd&", "abcd&amp;"},
        {"&abcd", "&amp;abcd"},
        {"ab>cdef", "ab&gt;cdef"},
        {"a<b", "a&lt;b"},
        {"abcdefg", "abcdefg"},
        {"\"abcdefghijklmnop", "&quot;abcdefghijklmnop"},
        {"abc<efghijklmnopqrstuvwxyz0123456789", "abc&lt;efghijklmnopqrstuvwxyz0123456789"},
        // Bytes next to the five in code, and bytes of 128 and above,
        // in whole words.
        {"#%()*+,-./;=?@!$ ~\x7F", "#%()*+,-./;=?@!$ ~\x7F"},
        {"\xA2\xA6\xA7\xBC\xBE\xA2\xA6\xA7\xBC\xBE\xFF\x80\x01", "\xA2\xA6\xA7\xBC\xBE\xA2\xA6\xA7\xBC\xBE\xFF\x80\x01"},
        {"\"\"\"\"\"\"\"\"\"", "&quot;&quot;&quot;&quot;&quot;&quot;&quot;&quot;&quot;"},
    };
    // Each case is checked through all three forms of EscapeHtmlValue: the one that returns a
    // string, the appending one, and the buffer one.
    for (const auto &c : cases) {
        EXPECT_EQ(EscapeHtmlValue(c.in), c.out) << c.in;
        // The appending form adds the same text after what the page holds.
        std::string page = "<TD>";
        EscapeHtmlValue(c.in, page);
        EXPECT_EQ(page, std::string("<TD>") + c.out) << c.in;
        // The buffer form writes the same within its room of six bytes a
        // byte, and nothing past the end it returns.
        const std::string_view in = c.in;
        // The buffer holds six bytes per input byte (the longest replacement, "&quot;"), plus one,
        // and is prefilled with 0x01. Every byte from the returned end onward must still be 0x01.
        // Nine quotes fill 54 of the 55 bytes; the empty input gets a buffer of one byte.
        std::string buffer(in.size() * kEscapedBytesPerByte + 1, '\x01');
        const char *end = EscapeHtmlValue(in, &buffer[0]);
        EXPECT_EQ(buffer.substr(0, static_cast<size_t>(end - buffer.data())), c.out) << c.in;
        EXPECT_EQ(buffer.find_first_not_of('\x01', static_cast<size_t>(end - buffer.data())),
                  std::string::npos)
            << c.in;
    }
}

TEST(PageText, NumbersAndPieces)
{
    std::string page = "n=";
    // The numbers run up to the largest unsigned long long, 20 digits, and a comma is appended
    // after each.
    for (unsigned long long number : {0ull, 9ull, 10ull, 4294967294ull, 18446744073709551615ull})
        AppendNumber(page, number), page += ',';
    EXPECT_EQ(page, "n=0,9,10,4294967294,18446744073709551615,");

    // Below a large piece nothing is written until all is asked for; a
    // written piece leaves the text empty.
    std::string small = "abc";
    // Without the second argument a small piece stays in the string unwritten. Passing true writes
    // it out and empties it.
    EXPECT_EQ(CaptureStdout([&] { WritePageText(small); }), "");
    EXPECT_EQ(small, "abc");
    EXPECT_EQ(CaptureStdout([&] { WritePageText(small, true); }), "abc");
    EXPECT_EQ(small, "");
    std::string large(1 << 20, 'x');
    // A 1 MiB piece is written out without the flag and the string is emptied.
    EXPECT_EQ(CaptureStdout([&] { WritePageText(large); }), std::string(1 << 20, 'x'));
    EXPECT_EQ(large, "");
}

TEST(Literals, JapaneseTextIsEucJpAsIconvEncodesIt)
{
    // ユーザー in EUC-JP as iconv gives it.
    FILE *pipe = popen("printf '\\343\\203\\246\\343\\203\\274\\343\\202\\266"
                       "\\343\\203\\274' | iconv -f UTF-8 -t EUC-JP",
                       "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[64];
    // At most 64 bytes are read; the expected answer is 8 bytes.
    size_t n = fread(buffer, 1, sizeof buffer, pipe);
    pclose(pipe);
    // Comparing with the source literal checks that this file's narrow string literals are
    // compiled to the bytes iconv produces.
    EXPECT_EQ(std::string(buffer, n), "ユーザー");
    EXPECT_EQ(std::string("ユーザー"), "\xA5\xE6\xA1\xBC\xA5\xB6\xA1\xBC");
}

TEST(PageFrame, HeaderAndFooter)
{
    // The header takes its version from kVersionString, so it equals PageHeader(kStaff).
    EXPECT_EQ(CaptureStdout(PrintPageHeader), PageHeader(kStaff));
    EXPECT_EQ(CaptureStdout(PrintPageFooter), "</CENTER>\n</BODY>\n</HTML>\n");
}

TEST(PageFrame, MessagePageForms)
{
    // With true, the page adds "<BR>\n" after the body and a back link to kCgiName. With false,
    // neither is added and the body is printed as given.
    EXPECT_EQ(CaptureStdout([] { PrintMessagePage("グループの登録に失敗しました。<BR>\n", true); }),
              MessagePage(kStaff, "quorvel.cgi",
                          "グループの登録に失敗しました。<BR>\n<BR>\n"));
    EXPECT_EQ(CaptureStdout([] { PrintMessagePage(std::string(), true); }),
              MessagePage(kStaff, "quorvel.cgi", ""));
    EXPECT_EQ(CaptureStdout([] { PrintMessagePage(std::string("<IMG SRC=\"x\">"), false); }),
              PageHeader(kStaff) + "<IMG SRC=\"x\">" + PageFooter());
}

TEST(ErrorPages, StaffPagesInProcess)
{
    const struct {
        ErrorCode code;
        std::string body;
    } cases[] = {
        {ErrorCode::NoRequestData, "CGIのエラーです。データの長さが設定されていません。\n<BR>\n"},
        {ErrorCode::LockDeleteFailed,
         "ロックファイル(lock_file.lck)を削除することができませんでした。<BR>\n"
         "システム管理者に相談してください。<BR>\n"},
        {ErrorCode::NoRoot, "root権限を得ることができませんでした<BR>\n"
                            "quorvelのインストールが不完全です。<BR>\n<BR>\n"},
        {ErrorCode::NoUserSelected, "ユーザーが選択されていません<BR>\n<BR>\n"},
        {ErrorCode::UserAddFailed, "ユーザーの登録に失敗しました。<BR>\n<BR>\n"},
        {ErrorCode::UserModifyFailed, "ユーザー情報変更に失敗しました。<BR>\n<BR>\n"},
        {ErrorCode::GroupAddFailed, "グループの登録に失敗しました。<BR>\n<BR>\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CaptureStdout([&] { PrintErrorPage(c.code, true); }),
                  MessagePage(kStaff, "quorvel.cgi", c.body))
            << static_cast<int>(c.code);
        // Only codes whose value is 112 or more are checked to print nothing when the second
        // argument is false; lower codes aren't tested that way.
        if (static_cast<int>(c.code) >= 112) {
            EXPECT_EQ(CaptureStdout([&] { PrintErrorPage(c.code, false); }), "");
        }
    }
    // DumpDone and a value outside the named codes, 42, both print nothing even with true.
    EXPECT_EQ(CaptureStdout([] { PrintErrorPage(ErrorCode::DumpDone, true); }), "");
    EXPECT_EQ(CaptureStdout([] { PrintErrorPage(static_cast<ErrorCode>(42), true); }), "");
}

TEST(ErrorPages, MessageIsEscaped)
{
    // The message is escaped when printed; the page's own "<BR>\n" follows it unescaped.
    gErrorMessage = "ユーザー名(a&b<c>)はすでに登録されています。";
    EXPECT_EQ(CaptureStdout([] { PrintErrorPage(ErrorCode::Message, true); }),
              MessagePage(kStaff, "quorvel.cgi",
                          "ユーザー名(a&amp;b&lt;c&gt;)はすでに登録されています。<BR>\n"));
}

TEST(ErrorPages, LockPage)
{
    // The lock page wraps its text in an 80% table and links to COMMAND=DEL_LOCK on the staff CGI.
    // The back link sits inside the table cell.
    std::string expected =
        PageHeader(kStaff) +
        "<TABLE WIDTH=\"80%\"><TR><TD>データファイルへのアクセスが許可されませんでした。<BR>\n"
        "ほかのユーザーとアクセスが競合したか、以前にプログラムが不正終了"
        "したため、ロックファイル(lock_file.lck)が残っています。"
        "<B>数秒待ってから</B>操作してください。<BR>\n"
        "再度このエラーが表示される場合は、<A HREF=\"./quorvel.cgi?COMMAND=DEL_LOCK\">"
        "ロックファイルを削除</A>してください。<BR>\n"
        "このエラーが解消されない場合は、システム管理者に相談してください。<BR>\n"
        "httpサーバーが、このディレクトリーへデータを書き込むことができるようにしてください。<BR>\n" +
        BackLink("quorvel.cgi") + "</TD></TR></TABLE>\n" + PageFooter();
    EXPECT_EQ(CaptureStdout([] { PrintErrorPage(ErrorCode::LockBusy, true); }), expected);
}

// The pages both programs print through their entry points.
struct Program {
    // The binary to run, the version text its pages start with, and the CGI name its back links
    // use.
    const char *path;
    std::string version;
    std::string cgi;
};

class ProgramErrorPages : public ::testing::TestWithParam<int> {
  protected:
    Program program() const
    {
        // Parameter 0 selects the staff program and 1 the user program, whose links point to
        // quorvel2.cgi.
        return GetParam() == 0 ? Program{kStaffProgram, kStaff, "quorvel.cgi"}
                               : Program{kUserProgram, kUser, "quorvel2.cgi"};
    }
    Sandbox sandbox;
};

TEST_P(ProgramErrorPages, NotStartedAsCgi)
{
    CgiRequest request;
    // With REMOTE_ADDR absent, the program prints only the plain one-line message with no page
    // frame, and it still exits 0.
    request.remoteAddr.reset();
    CgiResult result = RunCgi(sandbox, program().path, request);
    EXPECT_EQ(result.out, program().version +
                              "はCGIプログラムです。コマンドラインがら動かすことはできません。\n");
    EXPECT_EQ(result.status, 0);
}

TEST_P(ProgramErrorPages, NoRequestData)
{
    for (CgiRequest request : {CgiRequest::Post(""), CgiRequest::Get("")}) {
        // A GET without a query string and a POST with an empty body both lead to the no-data
        // page.
        if (*request.method == "GET")
            request.query.reset();
        CgiResult result = RunCgi(sandbox, program().path, request);
        EXPECT_EQ(result.out,
                  MessagePage(program().version, program().cgi,
                              "CGIのエラーです。データの長さが設定されていません。\n<BR>\n"));
        EXPECT_EQ(result.status, 0);
    }
}

TEST_P(ProgramErrorPages, UnknownCommandShowsDecodedPairsWithoutPasswords)
{
    // In the echoed request the values of PASS and NEWPASS are blanked and the bare "x" is kept.
    // Decoded values and the "&" separators are escaped, so %3C appears as &lt; and %26 as &amp;.
    CgiResult result = RunCgi(sandbox, program().path,
                              CgiRequest::Post("COMMAND=NOPE&NAME=a%3Cb&PASS=secret&"
                                               "NEWPASS=s2&x&y=%26"));
    EXPECT_EQ(result.out, MessagePage(program().version, program().cgi,
                                      "未実装の命令です<BR>\nCOMMAND=NOPE&amp;NAME=a&lt;b&amp;"
                                      "PASS=&amp;NEWPASS=&amp;x&amp;y=&amp;\n<BR>\n"));
    EXPECT_EQ(result.out.find("secret"), std::string::npos);

    CgiRequest head;
    // A HEAD request without data doesn't reach the no-data page: it gets the unknown-command page
    // with an empty echo.
    head.method = "HEAD";
    EXPECT_EQ(RunCgi(sandbox, program().path, head).out,
              MessagePage(program().version, program().cgi, "未実装の命令です<BR>\n\n<BR>\n"));
}

TEST_P(ProgramErrorPages, NoRootWhenUnprivileged)
{
    sandbox.WriteConfig("");
    CgiRequest request = CgiRequest::Get("COMMAND=DEFAULT");
    // Run as uid 65534, both programs fail to get root and show the install page.
    request.runAsUid = 65534;
    CgiResult result = RunCgi(sandbox, program().path, request);
    EXPECT_EQ(result.out, MessagePage(program().version, program().cgi,
                                      "root権限を得ることができませんでした<BR>\n"
                                      "quorvelのインストールが不完全です。<BR>\n<BR>\n"));
    EXPECT_EQ(result.status, 0);
}

TEST_P(ProgramErrorPages, UntrustedConfigurationStopsBeforeAnything)
{
    // A 0666 config file is refused before the command is handled, with the page asking for a
    // root-owned file that only its owner can write.
    WriteFile(sandbox.www + "/cfg_file.cfg", "USERADD=/tmp/x\n", 0666);
    CgiResult result = RunCgi(sandbox, program().path, CgiRequest::Get("COMMAND=DEFAULT"));
    EXPECT_EQ(result.out,
              MessagePage(program().version, program().cgi,
                          "設定ファイル(cfg_file.cfg)はrootの所有で、所有者だけが書き込める"
                          "ようにしてください。<BR>\n"));
}

// The names make the two runs of each test show up as Staff and User.
INSTANTIATE_TEST_SUITE_P(BothPrograms, ProgramErrorPages, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param == 0 ? "Staff" : "User"; });

// A held page reaches stdout when its outermost hold ends, and never
// while one lasts; a failure that unwinds through it drops it, since the
// handler's page takes its place.
TEST(HeldPage, WrittenWhenTheOutermostHoldEndsDroppedOnAFailure)
{
    auto written = [] {
        // fstat on the descriptor measures the bytes that have actually reached stdout, not those
        // still held.
        struct stat st;
        return fstat(STDOUT_FILENO, &st) == 0 ? st.st_size : -1;
    };
    off_t whileHeld = -1;
    const std::string out = CaptureStdout([&] {
        printf("before,");
        {
            HeldPage outer;
            printf("a");
            {
                HeldPage inner;
                printf("b");
            }
            // Measured after the inner hold has ended but while the outer one still lasts, so only
            // "before," (7 bytes) may have arrived.
            whileHeld = written();
        }
        try {
            HeldPage failing;
            printf("lost");
            // The throw unwinds through the hold, so "lost" never reaches stdout.
            throw ErrorCode::Message;
        } catch (ErrorCode) {
        }
        printf(",after");
    });
    // sizeof counts the terminating NUL, hence the minus one: 8 - 1 = 7.
    EXPECT_EQ(whileHeld, static_cast<off_t>(sizeof "before," - 1));
    EXPECT_EQ(out, "before,ab,after");
}

} // namespace
