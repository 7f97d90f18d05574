// URL encoding, calendar helpers, the Japanese classifier and the
// plain-text/HTML pair of the core.
#include <climits>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>

#include "cgi.h"

// The same two global constants as in the request test, defined again for this test binary.
const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

TEST(URLEncode, Table)
{
    // As the rows show, letters, digits and @*-._ pass through and a space becomes +. Every other
    // byte, including ~, / and bytes above 0x7F, becomes % with two uppercase hex digits.
    const struct {
        const char *source;
        const char *encoded;
    } cases[] = {
        {"", ""},
        {" ", "+"},
        {"a b", "a+b"},
        {"+", "%2B"},
        {"/", "%2F"},
        {"~", "%7E"},
        {"\n", "%0A"},
        {"\x01\x7F", "%01%7F"},
        {"@*-._", "@*-._"},
        {"AZaz09", "AZaz09"},
        {"&=%?#,:", "%26%3D%25%3F%23%2C%3A"},
        {"あ", "%A4%A2"},
        {"\xFF", "%FF"},
    };
    for (const auto &c : cases) {
        // The result is pre-filled so the test shows URLEncode replaces its output rather than
        // appending to it.
        std::string result = "left over";
        URLEncode(c.source, result);
        EXPECT_EQ(result, c.encoded) << c.source;
    }
}

TEST(URLEncode, InPlaceReplacesTheSource)
{
    std::string text = "a b/あ~";
    // The source pointer is the output string's own buffer. The call must still give the full
    // encoding, including for an empty string.
    URLEncode(text.c_str(), text);
    EXPECT_EQ(text, "a+b%2F%A4%A2%7E");
    std::string empty;
    URLEncode(empty.c_str(), empty);
    EXPECT_EQ(empty, "");
}

// Days of a month by the C library's calendar.
int32_t TrustedDaysInMonth(int year, int month)
{
    // timegm normalizes tm_mon 12 into January of the next year. The seconds between the first of
    // this month and the first of the next, divided by 86400, give the day count, since UTC days
    // are always 86400 seconds.
    struct tm first = {}, next = {};
    first.tm_year = year - 1900;
    first.tm_mon = month - 1;
    first.tm_mday = 1;
    next = first;
    next.tm_mon += 1;
    return static_cast<int32_t>((timegm(&next) - timegm(&first)) / 86400);
}

TEST(DaysInMonth, LeapYearsAndMonthsOutOfRange)
{
    // Months outside 1..12, down to INT32_MIN and up to INT32_MAX, give 31. Leap years follow the
    // Gregorian rules back through year 0 into negative years: -4 is a leap year, -100 is not.
    const struct {
        int32_t year, month, days;
    } cases[] = {
        {1900, 2, 28}, {2100, 2, 28}, {2000, 2, 29}, {2024, 2, 29}, {2023, 2, 28},
        {2024, 0, 31}, {2024, 13, 31}, {2024, -1, 31},
        {2024, INT32_MIN, 31}, {2024, INT32_MAX, 31},
        {2024, 4, 30}, {2024, 12, 31}, {0, 2, 29}, {-4, 2, 29}, {-100, 2, 28},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DaysInMonth(c.year, c.month), c.days) << c.year << "-" << c.month;
}

TEST(DaysInMonth, MatchesTheCalendar)
{
    for (int year = 1; year <= 3000; year++)
        for (int month = 1; month <= 12; month++)
            ASSERT_EQ(DaysInMonth(year, month), TrustedDaysInMonth(year, month))
                << year << "-" << month;
}

TEST(DayOfWeek, KnownDates)
{
    // Days are counted from Sunday as 0, as in tm_wday: 2000-01-01 was a Saturday, 6, and
    // 1970-01-01 a Thursday, 4.
    const struct {
        int32_t year, month, day, weekday;
    } cases[] = {
        {2000, 1, 1, 6}, {1970, 1, 1, 4}, {2024, 3, 15, 5},
        {2024, 2, 29, 4}, {2024, 3, 0, 4},  // day 0 is the day before the 1st
        {1, 1, 1, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DayOfWeek(c.year, c.month, c.day), c.weekday)
            << c.year << "-" << c.month << "-" << c.day;
}

TEST(DayOfWeek, MatchesTheCalendarFromYearOne)
{
    // Starts at 0001-01-01 UTC and steps 86400 seconds at a time until the year passes 3000, so
    // every date in that span is checked against gmtime_r's tm_wday.
    struct tm start = {};
    start.tm_year = 1 - 1900;
    start.tm_mday = 1;
    time_t t = timegm(&start);
    for (;; t += 86400) {
        struct tm day;
        ASSERT_NE(gmtime_r(&t, &day), nullptr);
        if (day.tm_year + 1900 > 3000)
            break;
        ASSERT_EQ(DayOfWeek(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday), day.tm_wday)
            << day.tm_year + 1900 << "-" << day.tm_mon + 1 << "-" << day.tm_mday;
    }
}

TEST(DayOfWeek, ExtremeArgumentsStayInRange)
{
    // No argument is validated; none may overflow either.
    const int32_t values[] = {INT32_MIN, -1, 0, 1, 2, 13, INT32_MAX};
    for (int32_t y : values)
        for (int32_t m : values)
            for (int32_t d : values) {
                int32_t weekday = DayOfWeek(y, m, d);
                EXPECT_GE(weekday, -6);
                EXPECT_LE(weekday, 6);
            }
}

// Copies bytes and their NUL into a heap buffer that ends right there, so
// the sanitizer build reports any read past the NUL.
std::unique_ptr<char[]> ExactBuffer(const std::string &bytes)
{
    std::unique_ptr<char[]> buffer(new char[bytes.size() + 1]);
    memcpy(buffer.get(), bytes.c_str(), bytes.size() + 1);
    return buffer;
}

TEST(ClassifyJapaneseChar, ByteCases)
{
    // Each row gives the bytes at the start of the buffer and the exact flag set expected. The
    // buffer ends right after them, so rows with a lone lead byte or a cut-off ESC sequence also
    // check that nothing past the NUL is read.
    const struct {
        std::string bytes;
        unsigned flags;
    } cases[] = {
        {"", 0},
        {"A", 0},
        {"Ab", 0},
        {"\xA4\xA2", 0x09},        // EUC-JP あ: also a half-width katakana
        {"\x82\xA0", 0x02},        // Shift_JIS あ
        {"\x8E\xB1", 0x06},        // EUC-JP half-width katakana
        {"\x8E\xA0", 0x06},
        {"\x8E\xE0", 0x02},
        {"\xB1" "a", 0x01},        // Shift_JIS half-width katakana
        {"\xA0\xA1", 0x01},
        {"\xA4", 0x01},            // b1 is the NUL
        {"\x81", 0},
        {"\x81\x7F", 0},           // 0x7F is no Shift_JIS trail byte
        {"\x81\x40", 0x02},
        {"\xE0\x40", 0x02},
        {"\xFC\xFC", 0x0A},
        {"\xFE\xFF", 0x08},
        {"\xA1\xA0", 0x01},
        {"\x1B$B", 0x10},
        {"\x1B$@", 0x20},
        {"\x1B(J", 0x40},
        {"\x1B(B", 0x80},
        {"\x1B$BA", 0x10},
        {"\x1B", 0},
        {"\x1B$", 0},
        {"\x1B(", 0},
        {"\x1B(X", 0},
        {"\x1B\xA4\xA2", 0},       // after ESC no other flag is tested
    };
    for (const auto &c : cases) {
        auto buffer = ExactBuffer(c.bytes);
        EXPECT_EQ(ClassifyJapaneseChar(buffer.get()), c.flags) << testing::PrintToString(c.bytes);
    }
}

TEST(ClassifyJapaneseChar, ReadsAtThePositionGiven)
{
    // Only bytes from the given pointer onward count. The ESC $ B sequence gives its flag from
    // offset 3 and nothing from offset 5, and offset 6 is the terminating NUL.
    auto buffer = ExactBuffer("x\xA4\xA2\x1B$B");
    EXPECT_EQ(ClassifyJapaneseChar(buffer.get()), 0);
    EXPECT_EQ(ClassifyJapaneseChar(buffer.get() + 1), 0x09);
    EXPECT_EQ(ClassifyJapaneseChar(buffer.get() + 2), 0x01);
    EXPECT_EQ(ClassifyJapaneseChar(buffer.get() + 3), 0x10);
    EXPECT_EQ(ClassifyJapaneseChar(buffer.get() + 5), 0);
    EXPECT_EQ(ClassifyJapaneseChar(buffer.get() + 6), 0);  // the NUL itself
}

TEST(EscapeHTML, Table)
{
    // An LF becomes <BR> and a CR is dropped. Spaces in the two-space row become &nbsp;, and
    // quotes, tab and multibyte bytes pass unchanged. An embedded NUL is kept, so the whole
    // std::string length is used.
    const struct {
        std::string source, html;
    } cases[] = {
        {"", ""},
        {"a\r\nb", "a<BR>b"},
        {"a\nb\n", "a<BR>b<BR>"},
        {"\r", ""},
        {"a  b", "a&nbsp;&nbsp;b"},
        {"<&>", "&lt;&amp;&gt;"},
        {"\"'", "\"'"},
        {"\tあ", "\tあ"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // the whole length
    };
    for (const auto &c : cases) {
        std::string result = "left over";
        EscapeHTML(c.source, result);
        EXPECT_EQ(result, c.html) << testing::PrintToString(c.source);
        // No CR or LF may reach the output, whatever the source.
        EXPECT_EQ(result.find_first_of("\r\n"), std::string::npos);
    }
}

TEST(UnescapeHTML, PassesInOrder)
{
    // The rows show separate passes in a fixed order: uppercase <BR> to LF, then &lt; and &gt;,
    // then &amp; until none remains, then &nbsp;. So '&lt;BR&gt;' stays '<BR>', '&amp;lt;' ends as
    // '&lt;' while '&amp;nbsp;' ends as a space, and entities without their semicolon are left
    // alone.
    const struct {
        std::string html, text;
    } cases[] = {
        {"", ""},
        {"a<BR>b<BR>", "a\nb\n"},
        {"<br>", "<br>"},
        {"&lt;&gt;&amp;&nbsp;", "<>& "},
        {"&amp;amp;", "&"},
        {"&amp;amp;amp;", "&"},
        {"&amp;nbsp;", " "},
        {"&amp;lt;", "&lt;"},
        {"&lt;BR&gt;", "<BR>"},
        {"&nbsp&lt", "&nbsp&lt"},
        {"&&amp;", "&&"},
        {"&amp&amp;;", "&amp&;"},
    };
    for (const auto &c : cases) {
        std::string text = c.html;
        UnescapeHTML(text);
        EXPECT_EQ(text, c.text) << c.html;
    }
}

TEST(EscapeHTML, RoundTrip)
{
    // Source '&amp;' escapes to '&amp;amp;', which the repeated amp pass reduces to '&'. Source
    // '&nbsp;' becomes '&nbsp;' after that pass and then a space in the nbsp pass that follows.
    // '&lt;' survives because the lt pass runs before amp.
    const struct {
        std::string source, back;
    } cases[] = {
        {"plain", "plain"},
        {"a b  c\nd", "a b  c\nd"},
        {"<BR> & <br> \"q\" 'a'", "<BR> & <br> \"q\" 'a'"},
        {"&lt; &gt; &quot;", "&lt; &gt; &quot;"},
        {"あい う\nえ", "あい う\nえ"},
        {"line\r\nnext\r\n", "line\nnext\n"},  // carriage returns are gone
        {"&amp;", "&"},                         // these two come back converted
        {"&nbsp;", " "},
    };
    for (const auto &c : cases) {
        std::string html;
        EscapeHTML(c.source, html);
        UnescapeHTML(html);
        EXPECT_EQ(html, c.back) << c.source;
    }
}

}  // namespace
