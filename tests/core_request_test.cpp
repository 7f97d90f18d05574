// Request intake: raw requests to stored pairs, POST lengths, methods.
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cgi.h"

// Both constants are defined at global scope, outside the anonymous namespace, so they have
// external linkage; each test file here defines the same two texts.
const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

// A null member makes Intake unset that variable rather than set it to empty, which is how the
// tests tell an absent CONTENT_LENGTH from an empty one.
struct Env {
    const char *method;
    const char *query;
    const char *length;
};

// Runs ReadCGIRequest and ParseCGIData with the given environment and
// body on stdin; returns the raw text.
std::string Intake(const Env &env, const std::string &body = "")
{
    // setenv with overwrite 1 replaces a value left by the previous case, and unsetenv removes a
    // variable an earlier call set.
    auto set = [](const char *name, const char *value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    set("REQUEST_METHOD", env.method);
    set("QUERY_STRING", env.query);
    set("CONTENT_LENGTH", env.length);
    // REMOTE_ADDR is always set to a fixed value, so QueryToStoredPairs can check that the stored
    // address comes from the environment even when the query names REMOTE_ADDR.
    setenv("REMOTE_ADDR", "198.51.100.7", 1);

    // The whole body goes into the pipe and the write end is closed before reading starts, so the
    // reader meets end of file after exactly body.size() bytes.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], body.data(), body.size()), (ssize_t)body.size());
    close(fds[1]);
    // The real stdin is kept in saved and put back on both paths; the catch rethrows, so the tests
    // still receive the ErrorCode.
    int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    std::string raw;
    try {
        raw = ReadCGIRequest();
    } catch (...) {
        dup2(saved, STDIN_FILENO);
        close(saved);
        throw;
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
    // ReadCGIRequest only returns the text; storing it and splitting it into gCGIData are separate
    // steps that Intake performs here in that order.
    gRequestData = raw;
    ParseCGIData(raw);
    return raw;
}

// Drops the two entries that come from the environment, leaving only what the query or body
// produced.
std::map<std::string, std::string> Stored()
{
    std::map<std::string, std::string> pairs = gCGIData;
    pairs.erase("REQUEST_METHOD");
    pairs.erase("REMOTE_ADDR");
    return pairs;
}

using Pairs = std::map<std::string, std::string>;

struct SplitCase {
    const char *query;
    Pairs expected;
};

TEST(RequestIntake, QueryToStoredPairs)
{
    // An & before any = stays in the name ('a&b=c' gives 'a&b'), while after a value it separates
    // pairs. So 'a=1&&b=2' puts the second & at the start of the next name. The later of two equal
    // names wins, a trailing & adds nothing, and decoding happens once only: '%25%34%31' ends as
    // '%41'.
    const SplitCase cases[] = {
        {"a+b%2Bc=1", {{"a b+c", "1"}}},
        {"x=%41%62", {{"x", "Ab"}}},
        {"x=%e3%81%82&y=%E3%81%82", {{"x", "\xe3\x81\x82"}, {"y", "\xe3\x81\x82"}}},
        {"x=100%&y=%zz&z=%4", {{"x", "100%"}, {"y", "%zz"}, {"z", "%4"}}},
        {"x=%25%34%31", {{"x", "%41"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}},
        {"a&b=c", {{"a&b", "c"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"=x", {{"", "x"}}},
        {"x=1&y", {{"x", "1"}, {"y", ""}}},
        {"x=1&", {{"x", "1"}}},
        // Encoded separators stay inside their value.
        {"GCOS=R%26D&SHELL=x", {{"GCOS", "R&D"}, {"SHELL", "x"}}},
        {"NAME=a%26NAME%3Droot", {{"NAME", "a&NAME=root"}}},
        {"a%3Db=c", {{"a=b", "c"}}},
        // %00 cuts that name or value only.
        {"a=1%00zz&b=2", {{"a", "1"}, {"b", "2"}}},
        {"n%00x=1", {{"n", "1"}}},
        // Reserved names never come from the request, also when encoded.
        {"SORT=SORT_BY_UID&USERADD=/bin/sh&%53ORT=x&sort=y",
         {{"sort", "y"}}},
        {"REMOTE_ADDR=1.2.3.4&REQUEST_METHOD=POST&OPTION=-o&DOMAIN=d", {}},
    };
    for (const SplitCase &c : cases) {
        Intake({"GET", c.query, nullptr});
        // Comparing the whole map requires each intake to drop the previous case's pairs, since
        // all cases run back to back in one process.
        EXPECT_EQ(Stored(), c.expected) << c.query;
        // Even when the query names REMOTE_ADDR or REQUEST_METHOD, as in the last case, the stored
        // values are the environment's.
        EXPECT_EQ(gCGIData["REMOTE_ADDR"], "198.51.100.7") << c.query;
        EXPECT_EQ(gCGIData["REQUEST_METHOD"], "GET") << c.query;
    }
}

TEST(RequestIntake, RawTextIsKeptAndSplitterGivesPairsInOrder)
{
    std::string raw = Intake({"GET", "NAME=b&NAME=a%26c&x", nullptr});
    EXPECT_EQ(gRequestData, "NAME=b&NAME=a%26c&x");
    // SplitCGIPairs keeps request order and duplicates, unlike gCGIData where the later NAME wins.
    // A segment without '=' has hasValue false, which the map cannot show because it stores an
    // empty string.
    std::vector<CGIPair> pairs;
    for (const CGIPair &pair : SplitCGIPairs(raw))
        pairs.push_back(pair);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].value, "b");
    EXPECT_EQ(pairs[1].value, "a&c");
    EXPECT_EQ(pairs[2].name, "x");
    EXPECT_FALSE(pairs[2].hasValue);
}

TEST(RequestIntake, EmptyQueryMeansDefault)
{
    // An empty QUERY_STRING is replaced by the literal request COMMAND=DEFAULT, and that
    // replacement is the raw text ReadCGIRequest returns.
    EXPECT_EQ(Intake({"GET", "", nullptr}), "COMMAND=DEFAULT");
    EXPECT_EQ(GetCGIValue("COMMAND"), "DEFAULT");
}

TEST(RequestIntake, MissingOrTooLargeDataRaisesCode2)
{
    // The last three rows announce more than the 12 bytes of 'COMMAND=VIEW' that Intake writes.
    // The rows before them are too large in decimal or hex, unset, zero, negative, blank or not
    // numeric.
    const Env cases[] = {
        {"POST", nullptr, "8388609"},  // 8 MiB and one byte
        {"POST", nullptr, "0x800001"},
        {"POST", nullptr, "99999999999"},
        {"GET", nullptr, nullptr},
        {"POST", nullptr, nullptr},
        {"POST", nullptr, "0"},
        {"POST", nullptr, "-5"},
        {"POST", nullptr, " "},
        {"POST", nullptr, "abc"},
        // Announced and never sent: a body cut short is no request.
        {"POST", nullptr, "13"},
        {"POST", nullptr, "1000"},
        {"POST", nullptr, "8388608"},
    };
    for (const Env &env : cases) {
        try {
            Intake(env, "COMMAND=VIEW");
            // A null length is printed as 'unset' because streaming a null char pointer is
            // undefined.
            ADD_FAILURE() << "no code for length " << (env.length ? env.length : "unset");
        } catch (ErrorCode code) {
            EXPECT_EQ(code, ErrorCode::NoRequestData);
        }
    }
}

TEST(RequestIntake, NoMethodRaisesCode1)
{
    try {
        // A null method unsets REQUEST_METHOD; that gives NotCgi even though a valid query is
        // present.
        Intake({nullptr, "COMMAND=VIEW", nullptr});
        ADD_FAILURE();
    } catch (ErrorCode code) {
        EXPECT_EQ(code, ErrorCode::NotCgi);
    }
}

TEST(RequestIntake, PostLengthInCNotation)
{
    const std::string body = "COMMAND=VIEWxxxxxxxxxxxxxxxxxxxxxxxx";
    // CONTENT_LENGTH is read in C notation: '010' is octal 8, '0x10' is 16, and '12abc' stops at
    // 12. Leading blanks and a plus sign are skipped, and exactly that many bytes of the 36-byte
    // body are kept.
    const struct {
        const char *length;
        size_t bytes;
    } cases[] = {{"010", 8}, {"0x10", 16}, {"0X10", 16}, {"12abc", 12},
                 {" +5", 5}, {"36", 36}, {"0x24", 36}};
    for (const auto &c : cases)
        EXPECT_EQ(Intake({"POST", "IGNORED=1", c.length}, body), body.substr(0, c.bytes))
            << c.length;
    // With POST the query string is not read, so IGNORED never reaches the stored pairs.
    EXPECT_FALSE(HasCGIValue("IGNORED"));
}

TEST(RequestIntake, OtherMethodsCarryNoFormData)
{
    // Method names match case-sensitively: lowercase post and get are handled like HEAD or PUT,
    // giving empty raw text and no pairs, while the method itself is still stored.
    for (const char *method : {"HEAD", "post", "get", "PUT"}) {
        EXPECT_EQ(Intake({method, "COMMAND=VIEW", "12"}, "COMMAND=VIEW"), "") << method;
        EXPECT_EQ(Stored(), Pairs()) << method;
        EXPECT_EQ(GetCGIValue("REQUEST_METHOD"), method);
    }
}

TEST(RequestIntake, ReadingNeverAddsAName)
{
    Intake({"GET", "a=1", nullptr});
    // Looking up a missing name returns empty without inserting it, so HasCGIValue stays false
    // afterwards.
    EXPECT_EQ(GetCGIValue("CHKPASS"), "");
    EXPECT_FALSE(HasCGIValue("CHKPASS"));
    EXPECT_TRUE(HasCGIValue("a"));
}

TEST(RequestIntake, MissingRemoteAddrIsEmpty)
{
    unsetenv("REMOTE_ADDR");
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", "a=1", 1);
    // Only ReadCGIRequest runs here, so it is the step that stores REMOTE_ADDR, as an empty value
    // when the variable is unset.
    ReadCGIRequest();
    EXPECT_TRUE(HasCGIValue("REMOTE_ADDR"));
    EXPECT_EQ(GetCGIValue("REMOTE_ADDR"), "");
}

TEST(RequestIntake, URLDecodeInPlace)
{
    // A percent not followed by two hex digits is kept as is, and decoding resumes at the next
    // character. So in '%%41' the second percent still forms %41, giving '%A'. A decoded NUL cuts
    // the string there.
    const struct {
        const char *raw;
        const char *decoded;
    } cases[] = {
        {"a+b%2Bc", "a b+c"}, {"%41%62", "Ab"}, {"100%", "100%"},
        {"%zz", "%zz"},       {"x%4", "x%4"},   {"%%41", "%A"},
        {"a%00b", "a"},       {"", ""},         {"%2", "%2"},
    };
    for (const auto &c : cases) {
        std::string text = c.raw;
        URLDecode(text);
        EXPECT_EQ(text, c.decoded) << c.raw;
    }
}

TEST(RequestIntake, ShorterBodyRaisesCode2)
{
    // A 60000-byte body starting with 'a=' is one valid pair. Announcing 60000 returns all of it;
    // announcing 150000 for the same body must fail instead of returning the 60000 bytes that
    // arrived.
    std::string body(60000, 'x');
    body.replace(0, 2, "a=");
    // All that was announced is held; a prefix of it is no request.
    EXPECT_EQ(Intake({"POST", nullptr, "60000"}, body).size(), 60000u);
    try {
        Intake({"POST", nullptr, "150000"}, body);
        ADD_FAILURE() << "a body cut short was taken";
    } catch (ErrorCode code) {
        EXPECT_EQ(code, ErrorCode::NoRequestData);
    }
}

TEST(ReadDecimal, ReadsLikeStrtolClampedTo32Bits)
{
    // The base is always 10: '0100' is 100 and '0x10' stops at the x, giving 0. Text out of range
    // clamps to INT32_MAX or INT32_MIN, and empty or non-numeric text gives 0.
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {{"500", 500},      {"  42", 42},           {"-1", -1},
                 {"500abc", 500},   {"abc", 0},             {"", 0},
                 {"+7", 7},         {"0100", 100},          {"99999999999", INT32_MAX},
                 {"-99999999999", INT32_MIN}, {"0x10", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(ReadDecimal(c.text), c.value) << c.text;
    // Casting -1 to uint32_t gives 4294967295, which pins the result to a plain 32-bit value with
    // all bits set.
    EXPECT_EQ(static_cast<uint32_t>(ReadDecimal("-1")), 4294967295u);
}

} // namespace
