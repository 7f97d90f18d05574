// The group list in both modes and the group registration form, through
// the built staff program, byte for byte.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The version string every staff page carries; PageHeader puts it in both the GENERATOR meta tag
// and the title.
const std::string kStaff = "quorvel ver.1.5 staff version ";

const std::string kViewTop =
    "<TABLE BORDER BGCOLOR=\"#FFFFFF\" WIDTH=\"300\">\n"
    "<CAPTION><FONT SIZE=\"+1\"><B>グループ一覧</B></FONT></CAPTION>\n\n";
// Delete mode wraps the same table in a POST form whose hidden COMMAND is GP_WILLBEDEL, the
// command the deletion tests post.
const std::string kDeleteTop =
    "<FORM ACTION=\"./quorvel.cgi\" METHOD=\"POST\">\n"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"COMMAND\" VALUE=\"GP_WILLBEDEL\">\n"
    "<TABLE BORDER BGCOLOR=\"#FFFFFF\" WIDTH=\"300\">\n"
    "<CAPTION><FONT SIZE=\"+2\"><B>グループ削除</B></FONT></CAPTION>\n\n";
// The column heading row, which has no closing TR tag; the listing repeats it before rows 0, 10,
// 20 and so on.
const std::string kHeading =
    "<TR BGCOLOR=\"#D0D0FF\"><TH><BR></TH>\n"
    "<TH NOWRAP>グループ</TH>\n"
    "<TH NOWRAP>グループＩＤ</TH>\n";
const std::string kTableEnd = "</TABLE>\n<BR>\n";
// Ends without a newline, so PageFooter follows the closing FORM tag directly.
const std::string kDeleteEnd =
    "<INPUT TYPE=\"SUBMIT\" VALUE=\" 削 除 \">\n"
    "<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \">\n"
    "</FORM>";

// One expected row: n is the zero-based position in the sorted list, and box is checkbox markup
// placed inside the first cell, empty in view mode and for protected groups; Row(2, "users",
// "501", Box("users")) starts "<TR><TD><INPUT ... VALUE=\"users\">2</TD>".
std::string Row(int n, const std::string &cellName, const std::string &gid,
                const std::string &box = "")
{
    return "<TR><TD>" + box + std::to_string(n) + "</TD>\n<TD>" + cellName +
           "</TD>\n<TD>" + gid + "</TD>\n";
}

// The checkbox field is named GNAME, the name the delete command reads back; value must already be
// escaped as the page shows it.
std::string Box(const std::string &value)
{
    return "<INPUT TYPE=\"CHECKBOX\" NAME=\"GNAME\" VALUE=\"" + value + "\">";
}

std::string Page(const std::string &body)
{
    return PageHeader(kStaff) + body + PageFooter();
}

// Runs the staff program as a GET whose query carries only COMMAND.
CgiResult Get(const Sandbox &sandbox, const std::string &command)
{
    return RunCgi(sandbox, kStaffProgram, CgiRequest::Get("COMMAND=" + command));
}

// Group IDs sort as unsigned numbers, whatever the file order.
TEST(GroupList, ViewListsByUnsignedGidWithoutControls)
{
    Sandbox sandbox;
    // Written out of order. 4294967294 read as a signed 32-bit value would be -2 and would sort
    // first, so it must come last here.
    sandbox.WriteGroup("nogroup:x:4294967294:\n"
                       "staff:x:100:\n"
                       "wheel:x:10:\n"
                       "lp:x:9:\n");
    sandbox.WriteConfig("SYSTEMGID=0\n");
    CgiResult result = Get(sandbox, "GVIEW");
    EXPECT_EQ(result.status, 0);
    // Rows 0 to 3 in ascending ID order, with no checkbox in any row.
    EXPECT_EQ(result.out, Page(kViewTop + kHeading + Row(0, "lp", "9") +
                               Row(1, "wheel", "10") + Row(2, "staff", "100") +
                               Row(3, "nogroup", "4294967294") + kTableEnd));
}

// With a bound of 500, sys at exactly 500 gets no box, so only IDs strictly above the bound are
// offered; unboxed rows still take their row numbers.
TEST(GroupList, DeleteOffersBoxesAboveTheBoundOnly)
{
    Sandbox sandbox;
    sandbox.WriteGroup("root:x:0:\n"
                       "sys:x:500:\n"
                       "users:x:501:\n"
                       "nogroup:x:4294967294:\n");
    sandbox.WriteConfig("SYSTEMGID=500\n");
    CgiResult result = Get(sandbox, "GDEL");
    EXPECT_EQ(result.out,
              Page(kDeleteTop + kHeading + Row(0, "root", "0") + Row(1, "sys", "500") +
                   Row(2, "users", "501", Box("users")) +
                   Row(3, "nogroup", "4294967294", Box("nogroup")) + kTableEnd +
                   kDeleteEnd));
}

// 0500 must read as decimal 500: read as octal it would be 320, and sys at 500 would get a box. A
// missing key acts like 0, so root at 0 is never offered.
TEST(GroupList, BoundReadings)
{
    const struct {
        const char *config;
        std::vector<std::string> ticked;  // names that get a box
    } cases[] = {
        {"SYSTEMGID=500\n", {"users", "nogroup"}},
        {"SYSTEMGID=0500\n", {"users", "nogroup"}},
        {"SYSTEMGID=2147483647\n", {"nogroup"}},
        {"SYSTEMGID=0\n", {"sys", "users", "nogroup"}},
        {"", {"sys", "users", "nogroup"}},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        // overflow (65534) is never offered.
        sandbox.WriteGroup("root:x:0:\nsys:x:500:\nusers:x:501:\noverflow:x:65534:\n"
                           "nogroup:x:4294967294:\n");
        sandbox.WriteConfig(c.config);
        const std::string page = Get(sandbox, "GDEL").out;
        std::vector<std::string> ticked;
        // Probes each name's checkbox in a fixed order, so ticked follows file order and compares
        // with the expected list in that order.
        for (const char *name : {"root", "sys", "users", "overflow", "nogroup"})
            if (page.find(Box(name)) != std::string::npos)
                ticked.push_back(name);
        EXPECT_EQ(ticked, c.ticked) << c.config;
        // The form and both buttons stay, even when nothing can be ticked.
        EXPECT_NE(page.find(kDeleteTop), std::string::npos) << c.config;
        EXPECT_NE(page.find(kTableEnd + kDeleteEnd + PageFooter()), std::string::npos)
            << c.config;
        // In view mode the same configuration must produce no INPUT element at all.
        EXPECT_EQ(Get(sandbox, "GVIEW").out.find("<INPUT"), std::string::npos) << c.config;
    }
}

TEST(GroupList, HeadingRowBeforeEveryTenthRow)
{
    Sandbox sandbox;
    std::string groups, rows;
    // Eleven groups, g0 to g10 with IDs 1000 to 1010: the heading comes before n = 0 and n = 10.
    for (int n = 0; n < 11; n++) {
        std::string name = "g" + std::to_string(n);
        groups += name + ":x:" + std::to_string(1000 + n) + ":\n";
        if (n % 10 == 0)
            rows += kHeading;
        rows += Row(n, name, std::to_string(1000 + n));
    }
    sandbox.WriteGroup(groups);
    EXPECT_EQ(Get(sandbox, "GVIEW").out, Page(kViewTop + rows + kTableEnd));
}

TEST(GroupList, EscapesNamesInCellsAndValues)
{
    Sandbox sandbox;
    // &, <, >, " and ' become entities both in the cell and in the checkbox value; with no
    // configuration, ID 600 is above the bound and gets a box.
    sandbox.WriteGroup("a&<b>\"'c:x:600:\n");
    const std::string escaped = "a&amp;&lt;b&gt;&quot;&#39;c";
    EXPECT_EQ(Get(sandbox, "GDEL").out,
              Page(kDeleteTop + kHeading + Row(0, escaped, "600", Box(escaped)) +
                   kTableEnd + kDeleteEnd));
}

// With no groups there is no heading row, yet the delete form keeps both buttons.
TEST(GroupList, EmptyDatabaseHasCaptionOnly)
{
    Sandbox sandbox;
    sandbox.WriteGroup("");
    EXPECT_EQ(Get(sandbox, "GVIEW").out, Page(kViewTop + kTableEnd));
    EXPECT_EQ(Get(sandbox, "GDEL").out, Page(kDeleteTop + kTableEnd + kDeleteEnd));
}

// systemGid is the configured bound, inserted as written into the hidden SYSTEM_GID field, so
// "0500" stays "0500".
std::string AddForm(const std::string &systemGid)
{
    return "<FORM ACTION=\"./quorvel.cgi\" METHOD=\"POST\" NAME=\"form\">\n"
           "<INPUT TYPE=\"HIDDEN\" NAME=\"COMMAND\" VALUE=\"GP_WILLBEADD\">\n"
           "<INPUT TYPE=\"HIDDEN\" NAME=\"SYSTEM_GID\" VALUE=\"" + systemGid + "\">\n"
           "<TABLE>\n"
           "<CAPTION><FONT SIZE=\"+2\">グループ登録</CAPTION>\n"
           "<TR><TD NOWRAP>グループ名</TD>\n"
           "<TD><INPUT TYPE=\"TEXT\"   NAME=\"GNAME\" SIZE=\"15\" MAXLENGTH=\"10\" ></TD>\n"
           "<TD NOWRAP>グループＩＤ</TD>\n"
           "<TD><INPUT TYPE=\"TEXT\"   NAME=\"GID\"  SIZE=\"15\" MAXLENGTH=\"10\"></TD></TR>\n"
           "<TR><TD COLSPAN=\"4\" ALIGN=\"RIGHT\">\n"
           "<INPUT TYPE=\"BUTTON\" VALUE=\" 設 定 \" onClick=\"CheckAddGData()\">\n"
           "<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \"></TD></TR>\n"
           "</TABLE>\n</FORM>\n";
}

// The form page: header, script block, form, footer. The scripts'
// behaviour is tested in node.
TEST(GroupAddForm, CarriesTheBoundTextEscaped)
{
    const struct {
        const char *config;
        const char *value;
    } cases[] = {
        {"SYSTEMGID=0500\n", "0500"},
        {"SYSTEMGID=2147483647\n", "2147483647"},
        {"", ""},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        sandbox.WriteConfig(c.config);
        const std::string page = Get(sandbox, "GADD").out;
        const std::string scriptHead = "<SCRIPT language=\"JavaScript\">\n<!--\n";
        const std::string scriptEnd = "//-->\n</SCRIPT>\n\n";
        // The page must open with the header followed at once by the script opening.
        ASSERT_EQ(page.compare(0, PageHeader(kStaff).size() + scriptHead.size(),
                               PageHeader(kStaff) + scriptHead), 0) << c.config;
        // Everything from the end of the script onward is compared exactly; the script body itself
        // is only spot-checked.
        size_t end = page.find(scriptEnd);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(page.substr(end), scriptEnd + AddForm(c.value) + PageFooter()) << c.config;
        EXPECT_NE(page.find("alert(\"グループ名は3〜8文字にしてください\");"),
                  std::string::npos);
        // The script text is fixed: nothing of the configuration in it.
        EXPECT_EQ(page.substr(0, end).find("500abc"), std::string::npos);
    }
}

}  // namespace
