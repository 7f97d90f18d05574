// The user list page of quorvel, run through the built program against a
// sandbox account database.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

// Passed to PageHeader by Page, so every expected page here opens with the staff program's heading
// for this text.
const std::string kVersion = "quorvel ver.1.5 staff version ";

// The exact heading row the list prints, blank line included. It stands before data rows 0, 10, 20
// and so on, so a page of n rows (n > 0) holds it (n + 9) / 10 times; for example, 21 rows give 3.
const std::string kHeadingRow =
    "<TR BGCOLOR=\"#D0D0FF\"><TH><BR></TH>\n<TH NOWRAP>ユーザー</TH>\n"
    "<TH NOWRAP>ユーザーＩＤ</TH>\n<TH NOWRAP>グループＩＤ</TH>\n"
    "<TH NOWRAP>ユーザー氏名</TH>\n<TH NOWRAP>ホームディレクトリー</TH>\n"
    "<TH NOWRAP>ログインシェル</TH></TR>\n\n";

// View mode opens with the bare table and caption; no FORM wraps it, so its rows carry no
// controls.
const std::string kViewOpening =
    "<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
    "<CAPTION><FONT SIZE=\"+2\">ユーザー一覧</FONT></CAPTION>\n\n";

// Modify mode wraps the table in a POST form whose hidden COMMAND is WILLBEMOD, so the chosen
// radio button's NAME value is sent along with it.
const std::string kModifyOpening =
    "<FORM ACTION=\"./quorvel.cgi\" METHOD=\"POST\">\n"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"COMMAND\" VALUE=\"WILLBEMOD\">\n"
    "<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
    "<CAPTION><FONT SIZE=\"+2\">ユーザー情報変更</FONT></CAPTION>\n\n";

// Differs from the modify opening only in the hidden COMMAND value WILLBEDEL and in the caption.
const std::string kDeleteOpening =
    "<FORM ACTION=\"./quorvel.cgi\" METHOD=\"POST\">\n"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"COMMAND\" VALUE=\"WILLBEDEL\">\n"
    "<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
    "<CAPTION><FONT SIZE=\"+2\">ユーザー削除</FONT></CAPTION>\n\n";

// Printed after "</TABLE>\n<BR>\n" in modify mode; it ends the form that kModifyOpening opened.
const std::string kModifyClosing =
    "<INPUT TYPE=\"SUBMIT\" VALUE=\" 変 更 \">\n"
    "<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \">\n"
    "</FORM>";

// The delete-mode counterpart of kModifyClosing, with its own submit label.
const std::string kDeleteClosing =
    "<INPUT TYPE=\"SUBMIT\" VALUE=\" 削 除 \">\n"
    "<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \">\n"
    "</FORM>";

// Builds a whole expected page: the header for kVersion, then body, then the footer, with nothing
// between them.
std::string Page(const std::string &body)
{
    return PageHeader(kVersion) + body + PageFooter();
}

// Runs the built staff program with query as a GET request. A nonzero exit is reported with the
// query, yet the output is still returned, so the caller's comparison also shows what came out.
std::string GetPage(const Sandbox &sandbox, const std::string &query)
{
    CgiResult result = RunCgi(sandbox, kStaffProgram, CgiRequest::Get(query));
    EXPECT_EQ(result.status, 0) << query;
    return result.out;
}

// One data row of the table, as printed.
struct ShownRow {
    // Lets a caller inspect the text just before the row, as the heading check does.
    size_t at;            // offset of its "<TR><TD>"
    // Empty in view mode; otherwise the whole tag through its ">".
    std::string control;  // the INPUT element of its first cell, if any
    // Text of the first three cells, with the control removed from the number. For example,
    // "<TR><TD>2</TD>\n<TD>alice</TD>\n<TD>1000</TD>\n" gives "2", "alice" and "1000".
    std::string number, name, uid;
};

// Reads text up to end from at; false when end does not follow.
bool ReadUpTo(const std::string &page, size_t &at, const std::string &end, std::string &text)
{
    // On failure, at and text are left as they were.
    size_t stop = page.find(end, at);
    if (stop == std::string::npos)
        return false;
    text = page.substr(at, stop - at);
    // Moves at past end, so the next read starts at the following cell.
    at = stop + end.size();
    return true;
}

std::vector<ShownRow> ParseRows(const std::string &page)
{
    std::vector<ShownRow> rows;
    const std::string start = "<TR><TD>";
    // Heading rows open with "<TR BGCOLOR" and never match start. Each search resumes where the
    // previous row's reads stopped.
    for (size_t at = page.find(start); at != std::string::npos; at = page.find(start, at)) {
        ShownRow row;
        row.at = at;
        at += start.size();
        // A control is taken only when the first cell begins with "<INPUT"; the number is then
        // read after its ">".
        if (page.compare(at, 6, "<INPUT") == 0) {
            size_t close = page.find('>', at);
            row.control = page.substr(at, close + 1 - at);
            at = close + 1;
        }
        // A row whose three cell ends cannot all be found stops the parse; the rows read before it
        // are kept.
        if (!ReadUpTo(page, at, "</TD>\n<TD>", row.number) ||
            !ReadUpTo(page, at, "</TD>\n<TD>", row.name) ||
            !ReadUpTo(page, at, "</TD>\n", row.uid))
            break;
        rows.push_back(row);
    }
    return rows;
}

// The values of the controls in page order; every control must be of the
// form the list prints.
std::vector<std::string> ControlValues(const std::string &page)
{
    std::vector<std::string> values;
    for (const ShownRow &row : ParseRows(page)) {
        if (row.control.empty())
            continue;
        // Unless a known form matches, the value names the control itself, so an unexpected tag
        // fails the comparison and shows up in its output.
        std::string value = "unexpected " + row.control;
        for (const char *type : {"RADIO", "CHECKBOX"}) {
            std::string prefix = std::string("<INPUT TYPE=\"") + type + "\" NAME=\"NAME\" VALUE=\"";
            // Accepts radio buttons and checkboxes alike. The value is what lies between the
            // prefix and the closing quote and bracket; for example, "<INPUT TYPE=\"RADIO\"
            // NAME=\"NAME\" VALUE=\"ann\">" gives "ann".
            if (row.control.compare(0, prefix.size(), prefix) == 0 &&
                row.control.compare(row.control.size() - 2, 2, "\">") == 0)
                value = row.control.substr(prefix.size(), row.control.size() - prefix.size() - 2);
        }
        values.push_back(value);
    }
    return values;
}

// (name, uid) of every data row in page order; numbers gets the row numbers.
std::vector<std::pair<std::string, std::string>> Rows(const std::string &page,
                                                      std::vector<std::string> *numbers = nullptr)
{
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ShownRow &row : ParseRows(page)) {
        rows.emplace_back(row.name, row.uid);
        // numbers is optional; with nullptr only the pairs are built.
        if (numbers)
            numbers->push_back(row.number);
    }
    return rows;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t count = 0;
    // Each search resumes one byte past the last hit, so overlapping hits are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

// ---- byte-exact pages of a small database --------------------------------

class SmallDatabase : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Four accounts: root and daemon at uids 0 and 1, alice at 1000, and bob. bob has an empty
        // comment, home and shell, and gid 4242, which no group holds.
        sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                            "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                            "alice:x:1000:1000:Alice Liddell:/home/alice:/bin/sh\n"
                            "bob:x:1001:4242:::\n");
        sandbox.WriteGroup("root:x:0:\ndaemon:x:1:\nusers:x:1000:\n");
        // With the bound at 500, only alice (1000) and bob (1001) get a control; the root and
        // daemon rows stay plain in every mode.
        sandbox.WriteConfig("SYSTEMUID=500\n");
    }

    // Row i with an optional control in its first cell.
    static std::string ExpectedRows(const std::string &control)
    {
        // Yields the control tag for name, or nothing when control is empty, as in view mode; the
        // root and daemon rows never call it.
        auto input = [&](const std::string &name) {
            return control.empty() ? std::string()
                                   : "<INPUT TYPE=\"" + control + "\" NAME=\"NAME\" VALUE=\"" +
                                         name + "\">";
        };
        // Four rows are fewer than ten, so there is one heading row. bob's row shows how missing
        // data prints: "4242()" for a gid with no group, and "<BR>" cells without NOWRAP for empty
        // fields.
        return kHeadingRow +
               "<TR><TD>0</TD>\n<TD>root</TD>\n<TD>0</TD>\n<TD>0(root)</TD>\n"
               "<TD NOWRAP>root</TD>\n<TD NOWRAP>/root</TD>\n<TD NOWRAP>/bin/bash</TD></TR>\n\n"
               "<TR><TD>1</TD>\n<TD>daemon</TD>\n<TD>1</TD>\n<TD>1(daemon)</TD>\n"
               "<TD NOWRAP>daemon</TD>\n<TD NOWRAP>/usr/sbin</TD>\n"
               "<TD NOWRAP>/usr/sbin/nologin</TD></TR>\n\n"
               "<TR><TD>" + input("alice") + "2</TD>\n<TD>alice</TD>\n<TD>1000</TD>\n"
               "<TD>1000(users)</TD>\n<TD NOWRAP>Alice Liddell</TD>\n"
               "<TD NOWRAP>/home/alice</TD>\n<TD NOWRAP>/bin/sh</TD></TR>\n\n"
               "<TR><TD>" + input("bob") + "3</TD>\n<TD>bob</TD>\n<TD>1001</TD>\n"
               "<TD>4242()</TD>\n<TD><BR></TD>\n<TD><BR></TD>\n<TD><BR></TD></TR>\n\n";
    }

    Sandbox sandbox;
};

// Both the explicit VIEW command and an empty query produce the same view page.
TEST_F(SmallDatabase, ViewIsThePlainTable)
{
    std::string expected = Page(kViewOpening + ExpectedRows("") + "</TABLE>\n<BR>\n");
    EXPECT_EQ(GetPage(sandbox, "COMMAND=VIEW"), expected);
    EXPECT_EQ(GetPage(sandbox, ""), expected);  // the start page
}

TEST_F(SmallDatabase, ModifyOffersOneRadioButtonPerSelectableUser)
{
    // The radio values are the account names, so the form sends NAME=alice or NAME=bob.
    EXPECT_EQ(GetPage(sandbox, "COMMAND=MOD"),
              Page(kModifyOpening + ExpectedRows("RADIO") + "</TABLE>\n<BR>\n" + kModifyClosing));
}

TEST_F(SmallDatabase, DeleteOffersOneCheckBoxPerSelectableUser)
{
    EXPECT_EQ(GetPage(sandbox, "COMMAND=DEL"),
              Page(kDeleteOpening + ExpectedRows("CHECKBOX") + "</TABLE>\n<BR>\n" + kDeleteClosing));
}

// With no accounts, not even a heading row is printed; only each mode's frame remains, forms and
// buttons included.
TEST(UserList, EmptyDatabaseKeepsTheFrameOfEachMode)
{
    Sandbox sandbox;
    sandbox.WritePasswd("");
    sandbox.WriteConfig("");
    EXPECT_EQ(GetPage(sandbox, "COMMAND=VIEW"), Page(kViewOpening + "</TABLE>\n<BR>\n"));
    EXPECT_EQ(GetPage(sandbox, "COMMAND=MOD"),
              Page(kModifyOpening + "</TABLE>\n<BR>\n" + kModifyClosing));
    EXPECT_EQ(GetPage(sandbox, "COMMAND=DEL"),
              Page(kDeleteOpening + "</TABLE>\n<BR>\n" + kDeleteClosing));
}

// ---- structure of larger lists -------------------------------------------

std::string ManyUsers(int count)
{
    // Account i is "user" followed by i, with uid 1000 + i and gid 100. No group file is written,
    // so the group cell reads "100()".
    std::string passwd;
    for (int i = 0; i < count; i++)
        passwd += "user" + std::to_string(i) + ":x:" + std::to_string(1000 + i) +
                  ":100:User:/home/u:/bin/sh\n";
    return passwd;
}

TEST(UserList, HeadingRowStandsBeforeEveryTenthRow)
{
    // Each case pairs a user count with the heading count (n + 9) / 10: 10 users still fit under
    // one heading, 11 need a second.
    struct Case {
        int users;
        size_t headings;
    } cases[] = {{1, 1}, {10, 1}, {11, 2}, {20, 2}, {21, 3}};
    for (const Case &c : cases) {
        Sandbox sandbox;
        sandbox.WritePasswd(ManyUsers(c.users));
        sandbox.WriteConfig("");
        for (const char *query : {"COMMAND=VIEW", "COMMAND=MOD", "COMMAND=DEL"}) {
            std::string page = GetPage(sandbox, query);
            // All three modes must place the heading rows the same way.
            EXPECT_EQ(Count(page, kHeadingRow), c.headings) << c.users << " " << query;
            EXPECT_EQ(Rows(page).size(), static_cast<size_t>(c.users)) << query;
            std::vector<ShownRow> rows = ParseRows(page);
            for (size_t row = 0; row < rows.size(); row++) {
                // The passwd order is kept, so data row i is user i.
                EXPECT_EQ(rows[row].name, "user" + std::to_string(row));
                size_t at = rows[row].at;
                // A data row carries a heading exactly when the text just before it is
                // kHeadingRow. The size check keeps the subtraction from wrapping around at the
                // start of the page.
                bool heading = at >= kHeadingRow.size() &&
                               page.compare(at - kHeadingRow.size(), kHeadingRow.size(),
                                            kHeadingRow) == 0;
                EXPECT_EQ(heading, row % 10 == 0) << c.users << " " << query << " row " << row;
            }
        }
    }
}

TEST(UserList, LongListComesOutWholeAcrossPieces)
{
    // Several large pieces of page text; every row once, in order.
    const int users = 9000;
    // Built row by row as the program should print it, with a heading before every tenth row. No
    // SYSTEMUID is set, so every row, uid 1000 included, gets a checkbox.
    std::string expected;
    for (int i = 0; i < users; i++) {
        if (i % 10 == 0)
            expected += kHeadingRow;
        const std::string n = std::to_string(i), uid = std::to_string(1000 + i);
        expected += "<TR><TD><INPUT TYPE=\"CHECKBOX\" NAME=\"NAME\" VALUE=\"user" + n +
                    "\">" + n + "</TD>\n<TD>user" + n + "</TD>\n<TD>" + uid +
                    "</TD>\n<TD>100()</TD>\n<TD NOWRAP>User</TD>\n<TD NOWRAP>/home/u</TD>\n"
                    "<TD NOWRAP>/bin/sh</TD></TR>\n\n";
    }
    Sandbox sandbox;
    sandbox.WritePasswd(ManyUsers(users));
    sandbox.WriteConfig("");
    // Using EXPECT_TRUE on == keeps gtest from printing both strings, several megabytes each, on a
    // mismatch.
    EXPECT_TRUE(GetPage(sandbox, "COMMAND=DEL") ==
                Page(kDeleteOpening + expected + "</TABLE>\n<BR>\n" + kDeleteClosing));
}

// ---- the protection bound ------------------------------------------------

TEST(UserList, ControlsOnlyAboveTheUidBound)
{
    // Uids 2147483648 and 4294967294 lie above the signed 32-bit range, so the bound must compare
    // them as unsigned values to offer them. root (uid 0) never gets a control, not even with the
    // bound at 0.
    const std::string passwd =
        "root:x:0:0::/root:/bin/sh\n"
        "u500:x:500:1000::/home/a:/bin/sh\n"
        "u501:x:501:1000::/home/b:/bin/sh\n"
        "big:x:2147483648:1000::/home/c:/bin/sh\n"
        "nobody:x:4294967294:1000::/home/d:/bin/sh\n"
        "overflow:x:65534:1000::/home/e:/bin/sh\n";  // never offered
    // An empty or zero bound also offers u500. "0500" is read as decimal 500, since octal 0500 is
    // 320 and would offer u500. A uid equal to the bound is not offered.
    struct Case {
        const char *config;
        std::vector<std::string> controls;
    } cases[] = {
        {"SYSTEMUID=500\n", {"u501", "big", "nobody"}},
        {"", {"u500", "u501", "big", "nobody"}},
        {"SYSTEMUID=0\n", {"u500", "u501", "big", "nobody"}},
        {"SYSTEMUID=000\n", {"u500", "u501", "big", "nobody"}},
        {"SYSTEMUID=0500\n", {"u501", "big", "nobody"}},
        {"SYSTEMUID=2147483647\n", {"big", "nobody"}},  // the highest bound
    };
    for (const Case &c : cases) {
        Sandbox sandbox;
        sandbox.WritePasswd(passwd);
        sandbox.WriteConfig(c.config);
        // Modify and delete offer the same accounts; view offers none.
        EXPECT_EQ(ControlValues(GetPage(sandbox, "COMMAND=MOD")), c.controls) << c.config;
        EXPECT_EQ(ControlValues(GetPage(sandbox, "COMMAND=DEL")), c.controls) << c.config;
        EXPECT_EQ(ControlValues(GetPage(sandbox, "COMMAND=VIEW")), std::vector<std::string>())
            << c.config;
    }
}

// A SYSTEMUID in the query has no effect: the configured bound of 500 still hides root (0) and
// offers ann (1000).
TEST(UserList, BoundFromTheRequestIsIgnored)
{
    Sandbox sandbox;
    sandbox.WritePasswd("root:x:0:0::/root:/bin/sh\nann:x:1000:1000::/home/a:/bin/sh\n");
    sandbox.WriteConfig("SYSTEMUID=500\n");
    EXPECT_EQ(ControlValues(GetPage(sandbox, "COMMAND=MOD&SYSTEMUID=-1")),
              std::vector<std::string>{"ann"});
}

// The uid and gid 4294967294 both print as unsigned decimals, and the gid still finds nogroup.
TEST(UserList, LargeIdsPrintUnsigned)
{
    Sandbox sandbox;
    sandbox.WritePasswd("nobody:x:4294967294:4294967294:::\n");
    sandbox.WriteGroup("nogroup:x:4294967294:\n");
    sandbox.WriteConfig("");
    std::string page = GetPage(sandbox, "COMMAND=VIEW");
    EXPECT_NE(page.find("<TD>nobody</TD>\n<TD>4294967294</TD>\n"
                        "<TD>4294967294(nogroup)</TD>\n"),
              std::string::npos)
        << page;
}

// ---- escaping ------------------------------------------------------------

TEST(UserList, EveryAccountValueIsEscaped)
{
    Sandbox sandbox;
    // Every field except the uid and gid holds &, <, >, " and ', in the name, comment, home and
    // shell, and in the group name too.
    sandbox.WritePasswd("a&b<c>d\"e'f:x:1000:1000:G&<>\"':/h&<>\"':/s&<>\"'\n");
    sandbox.WriteGroup("g&<>\"':x:1000:\n");
    sandbox.WriteConfig("");
    // Each of the five characters maps to its entity: & to &amp;, < to &lt;, > to &gt;, " to
    // &quot; and ' to &#39;.
    const std::string name = "a&amp;b&lt;c&gt;d&quot;e&#39;f";
    const std::string row = "<TD>" + name + "</TD>\n<TD>1000</TD>\n"
                            "<TD>1000(g&amp;&lt;&gt;&quot;&#39;)</TD>\n"
                            "<TD NOWRAP>G&amp;&lt;&gt;&quot;&#39;</TD>\n"
                            "<TD NOWRAP>/h&amp;&lt;&gt;&quot;&#39;</TD>\n"
                            "<TD NOWRAP>/s&amp;&lt;&gt;&quot;&#39;</TD></TR>\n\n";
    EXPECT_NE(GetPage(sandbox, "COMMAND=VIEW").find("<TR><TD>0</TD>\n" + row), std::string::npos);
    // The control's VALUE attribute carries the escaped name as well.
    EXPECT_NE(GetPage(sandbox, "COMMAND=MOD")
                  .find("<TR><TD><INPUT TYPE=\"RADIO\" NAME=\"NAME\" VALUE=\"" + name +
                        "\">0</TD>\n" + row),
              std::string::npos);
    EXPECT_NE(GetPage(sandbox, "COMMAND=DEL")
                  .find("<TR><TD><INPUT TYPE=\"CHECKBOX\" NAME=\"NAME\" VALUE=\"" + name +
                        "\">0</TD>\n" + row),
              std::string::npos);
}

// Each row's group cell, where groups recur in any order, where gids share
// their place in a table of gids seen (1000, 2024 and 3048 lie 1024 apart),
// and where a gid has no group.
TEST(UserList, GroupNamesOfRecurringGids)
{
    // Each entry gives one account's gid and the group cell it must show. Gids 5 and 1029 have no
    // group, so their cells end in "()" however often they recur.
    const struct {
        uint32_t gid;
        const char *cell;
    } rows[] = {
        {1000, "1000(a&amp;b)"}, {2024, "2024(plain)"},     {1000, "1000(a&amp;b)"},
        {3048, "3048(&lt;x&gt;)"}, {5, "5()"},              {2024, "2024(plain)"},
        {1029, "1029()"},        {3048, "3048(&lt;x&gt;)"}, {5, "5()"},
    };
    std::string passwd;
    // Account u<i> gets uid 1000 + i and the gid of rows[i].
    for (size_t i = 0; i < std::size(rows); i++)
        passwd += "u" + std::to_string(i) + ":x:" + std::to_string(1000 + i) + ":" +
                  std::to_string(rows[i].gid) + "::/h:/bin/sh\n";
    Sandbox sandbox;
    sandbox.WritePasswd(passwd);
    sandbox.WriteGroup("a&b:x:1000:\nplain:x:2024:\n<x>:x:3048:\n");
    sandbox.WriteConfig("");
    const std::string page = GetPage(sandbox, "COMMAND=VIEW");
    for (size_t i = 0; i < std::size(rows); i++) {
        // Anchored on the account's name and uid cells, so each gid's cell is checked within its
        // own row.
        const std::string start = "<TD>u" + std::to_string(i) + "</TD>\n<TD>" +
                                  std::to_string(1000 + i) + "</TD>\n<TD>";
        EXPECT_NE(page.find(start + rows[i].cell + "</TD>\n"), std::string::npos)
            << "row " << i << " " << rows[i].cell;
    }
}

// A row far longer than the pieces the page goes out in, between short
// rows: each whole and in its place.
TEST(UserList, RowLongerThanAPieceComesOutWhole)
{
    // 300000 double quotes, which escape to 300000 "&quot;", or 1,800,000 bytes in a single cell.
    const std::string gecos(300000, '"'), escaped = [&] {
        std::string text;
        for (size_t i = 0; i < gecos.size(); i++)
            text += "&quot;";
        return text;
    }();
    Sandbox sandbox;
    sandbox.WritePasswd("a:x:1000:100:x:/a:/bin/sh\nlong:x:1001:100:" + gecos +
                        ":/l:/bin/sh\nb:x:1002:100:y:/b:/bin/sh\n");
    sandbox.WriteGroup("users:x:100:\n");
    sandbox.WriteConfig("");
    // Every row here has group users (100) and shell /bin/sh.
    const auto row = [](int n, const std::string &name, int uid, const std::string &gecos,
                        const std::string &dir) {
        return "<TR><TD>" + std::to_string(n) + "</TD>\n<TD>" + name + "</TD>\n<TD>" +
               std::to_string(uid) + "</TD>\n<TD>100(users)</TD>\n<TD NOWRAP>" + gecos +
               "</TD>\n<TD NOWRAP>" + dir + "</TD>\n<TD NOWRAP>/bin/sh</TD></TR>\n\n";
    };
    // The long row must come out whole between rows 0 and 2. Using == inside EXPECT_TRUE avoids
    // dumping the huge strings.
    EXPECT_TRUE(GetPage(sandbox, "COMMAND=VIEW") ==
                Page(kViewOpening + kHeadingRow + row(0, "a", 1000, "x", "/a") +
                     row(1, "long", 1001, escaped, "/l") + row(2, "b", 1002, "y", "/b") +
                     "</TABLE>\n<BR>\n"));
}

// ---- order ---------------------------------------------------------------

TEST(UserList, RowsFollowTheConfiguredOrder)
{
    // The names mix letter case, a multibyte name and a duplicate "dup". Uids repeat (0 twice,
    // 1000 twice) and reach 4294967294.
    const std::string passwd =
        "adam:x:0:0::/a:/bin/sh\n"
        "abc:x:4294967294:0::/a:/bin/sh\n"
        "Zed:x:1000:0::/a:/bin/sh\n"
        "dup:x:0:0::/a:/bin/sh\n"
        "太郎:x:5:0::/a:/bin/sh\n"
        "ab:x:1000:0::/a:/bin/sh\n"
        "dup:x:7:0::/a:/bin/sh\n"
        "zz9:x:300:0::/a:/bin/sh\n";
    using Rows_ = std::vector<std::pair<std::string, std::string>>;
    const Rows_ database = {{"adam", "0"}, {"abc", "4294967294"}, {"Zed", "1000"},
                            {"dup", "0"},  {"太郎", "5"},          {"ab", "1000"},
                            {"dup", "7"},  {"zz9", "300"}};
    // Names sort by byte order: "Zed" comes before "ab" because uppercase sorts first, and "太郎"
    // comes last because its bytes lie above ASCII. The two "dup" rows keep their database order.
    const Rows_ byName = {{"Zed", "1000"}, {"ab", "1000"}, {"abc", "4294967294"},
                          {"adam", "0"},   {"dup", "0"},   {"dup", "7"},
                          {"zz9", "300"},  {"太郎", "5"}};
    // Uids sort ascending as unsigned values, with ties in database order: adam before dup at 0,
    // Zed before ab at 1000, and 4294967294 last.
    const Rows_ byUid = {{"adam", "0"},  {"dup", "0"},  {"太郎", "5"},
                         {"dup", "7"},   {"zz9", "300"}, {"Zed", "1000"},
                         {"ab", "1000"}, {"abc", "4294967294"}};
    // Only the exact values SORT_BY_NAME and SORT_BY_UID sort, with a trailing "\r" allowed.
    // Lowercase, surrounding blanks, an empty value or a SORT in the query keep the database
    // order.
    struct Case {
        const char *config;
        const char *query;
        // Refers to the lists above, which outlive the loop.
        const Rows_ &rows;
    } cases[] = {
        {"", "COMMAND=VIEW", database},
        {"SORT=SORT_BY_NAME\n", "COMMAND=VIEW", byName},
        {"SORT=SORT_BY_UID\n", "COMMAND=VIEW", byUid},
        {"SORT=SORT_BY_UID\n", "COMMAND=DEL", byUid},
        {"SORT=\n", "COMMAND=VIEW", database},
        {"SORT=sort_by_name\n", "COMMAND=VIEW", database},
        {"SORT=SORT_BY_NAME \n", "COMMAND=VIEW", database},
        {"SORT= SORT_BY_NAME\n", "COMMAND=VIEW", database},
        {"", "COMMAND=VIEW&SORT=SORT_BY_UID", database},
        {"SORT=SORT_BY_NAME\r\n", "COMMAND=VIEW", byName},
    };
    for (const Case &c : cases) {
        Sandbox sandbox;
        sandbox.WritePasswd(passwd);
        sandbox.WriteConfig(c.config);
        std::string page = GetPage(sandbox, c.query);
        std::vector<std::string> numbers;
        EXPECT_EQ(Rows(page, &numbers), c.rows) << c.config << " " << c.query;
        // Row numbers count from 0 in the shown order.
        for (size_t i = 0; i < numbers.size(); i++)
            EXPECT_EQ(numbers[i], std::to_string(i)) << c.config << " " << c.query;
    }
}

}  // namespace
