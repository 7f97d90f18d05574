// Diagnostic dumps, run on the CGI path by tests/core_driver.cpp: each dump
// is the whole response and the program still exits with status 0.
#include <algorithm>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The build supplies the driver's path as this macro.
const char kDriver[] = QUORVEL_CORE_DRIVER;
const std::string kPlain = "Content-Type: text/plain\n\n";

// Each run gets its own Sandbox, and a config file is written even when the text is empty.
CgiResult RunDriver(const CgiRequest &request, const std::string &config = "")
{
    Sandbox sandbox;
    sandbox.WriteConfig(config);
    return RunCgi(sandbox, kDriver, request);
}

struct DumpCase {
    const char *query;
    std::string expected;
};

TEST(DebugDump, PlainDumpsAreTheWholeResponse)
{
    // PRINT writes the text and a newline, while PRINT_STRING also writes a newline before it.
    // CHARS gives one line per byte, made of a two-digit index, the hex code and the raw byte,
    // then a blank line and the whole text. For the byte 0a the raw newline ends its line early,
    // so an empty line follows it. "+" decodes to a space.
    const DumpCase cases[] = {
        {"RUN=PRINT&TEXT=a+b", kPlain + "a b\n"},
        {"RUN=PRINT&TEXT=", kPlain + "\n"},
        {"RUN=PRINT_STRING&TEXT=a+b", kPlain + "\na b\n"},
        {"RUN=PRINT_STRING&TEXT=", kPlain + "\n\n"},
        {"RUN=CHARS&TEXT=", kPlain + "\n\n"},
        {"RUN=CHARS&TEXT=A", kPlain + "00  41  A\n\nA\n"},
        {"RUN=CHARS&TEXT=%A4%A2", kPlain + "00  a4  \xA4\n01  a2  \xA2\n\n\xA4\xA2\n"},
        {"RUN=CHARS&TEXT=x%26%0Ay", kPlain + "00  78  x\n01  26  &\n02  0a  \n\n"
                                             "03  79  y\n\nx&\ny\n"},
    };
    for (const DumpCase &c : cases) {
        SCOPED_TRACE(c.query);
        CgiResult result = RunDriver(CgiRequest::Get(c.query));
        // Status 0 together with an exact output shows each dump ended the request without the
        // driver's own line.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.expected);
    }
}

TEST(DebugDump, CharsIndexGrowsToThreeDigits)
{
    std::string text;
    // Cycles a..z, so byte i is 'a' + i % 26: 99 % 26 = 21 gives 'v', 100 % 26 = 22 gives 'w', 104
    // % 26 = 0 gives 'a'.
    for (int i = 0; i < 105; i++)
        text += static_cast<char>('a' + i % 26);
    CgiResult result = RunDriver(CgiRequest::Get("RUN=CHARS&TEXT=" + text));
    EXPECT_EQ(result.status, 0);
    // rfind at position 0 checks only that the output begins with the header and the first two
    // lines.
    ASSERT_EQ(result.out.rfind(kPlain + "00  61  a\n01  62  b\n", 0), 0u) << result.out;
    // index 99 is 'v' (0x76), 100 is 'w', 104 the last, 'a'
    EXPECT_NE(result.out.find("\n99  76  v\n100  77  w\n"), std::string::npos);
    const std::string tail = "\n104  61  a\n\n" + text + "\n";
    ASSERT_GE(result.out.size(), tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
    // The count is 2 newlines in the header, one for each of the 105 byte lines, then the blank
    // line and the final newline.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2 + 105 + 2);
}

TEST(DebugDump, CGIDataInByteOrderEscapedWithoutPasswords)
{
    // The listing is sorted by byte value: uppercase keys, then "a<b" (0x61), then the 0xA4 key.
    // REMOTE_ADDR and REQUEST_METHOD come from the environment and SORT from the config file. PASS
    // and NEWPASS are left out. Keys and values alike are HTML-escaped.
    CgiRequest request = CgiRequest::Post(
        "RUN=CGIDATA&NAME=a%26b%3Cc%3E&PASS=secret1&COMMAND=x%22y%27&"
        "NEWPASS=secret2&%A4%A2=kana&a%3Cb=1&EMPTY=");
    CgiResult result = RunDriver(request, "SORT=SORT_BY_NAME\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              PageHeader("quorvel ver.1.5 staff version ") +
                  "<TABLE>\n<TR><TD>\n"
                  "gCGIData[COMMAND] = \"x&quot;y&#39;\"<BR>\n"
                  "gCGIData[EMPTY] = \"\"<BR>\n"
                  "gCGIData[NAME] = \"a&amp;b&lt;c&gt;\"<BR>\n"
                  "gCGIData[REMOTE_ADDR] = \"192.0.2.1\"<BR>\n"
                  "gCGIData[REQUEST_METHOD] = \"POST\"<BR>\n"
                  "gCGIData[RUN] = \"CGIDATA\"<BR>\n"
                  "gCGIData[SORT] = \"SORT_BY_NAME\"<BR>\n"
                  "gCGIData[a&lt;b] = \"1\"<BR>\n"
                  "gCGIData[\xA4\xA2] = \"kana\"<BR>\n"
                  "</TD></TR>\n</TABLE>\n" +
                  PageFooter());
    EXPECT_EQ(result.out.find("secret"), std::string::npos);
}

TEST(DebugDump, UnknownRunFallsThroughToTheDriver)
{
    // The driver itself: a call that is no dump returns and is reported,
    // so the cases above do show that each dump ended the request.
    CgiResult result = RunDriver(CgiRequest::Get("RUN=NONE"));
    // Reaching the driver's printf is what tells these results apart from the dumps above.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "returned from the dump\n");
}

}  // namespace
