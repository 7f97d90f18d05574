// The registration form, byte for byte: groups above the bound in name
// order, the five shell options and escaped configuration texts.
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"
#include "staff.h"

// The emitters run in-process to give the expected script block.
const char kVersionString[] = "quorvel ver.1.5 staff version ";
// Appears in the expected form as its action, "./quorvel.cgi".
const char kCgiName[] = "quorvel.cgi";

namespace {

// Prints the six checking scripts in the order the page holds them and returns what they wrote.
// The expected script block therefore follows whatever the linked emitters print.
std::string Scripts()
{
    return CaptureStdout([] {
        PrintCheckNameScript();
        PrintCheckPassScript();
        PrintChkUidScript();
        PrintChkGcosScript();
        PrintChkDirScript();
        PrintCheckAddDataScript();
    });
}

// groupOptions and shellOptions are the OPTION lines as printed.
std::string FormPage(const std::string &systemUid, const std::string &groupOptions,
                     const std::string &defDir, const std::string &shellOptions)
{
    // The expected page for a GET of COMMAND=ADD. systemUid fills the hidden SYSTEM_UID field and
    // defDir becomes the DIR field's default; both must already be escaped.
    return PageHeader("quorvel ver.1.5 staff version ") +
           "<SCRIPT language=\"JavaScript\">\n<!--\n" + Scripts() + "//-->\n</SCRIPT>\n\n"
           "<FORM ACTION=\"./quorvel.cgi\" METHOD=\"POST\" NAME=\"form\">\n"
           "<INPUT TYPE=\"HIDDEN\" NAME=\"COMMAND\" VALUE=\"WILLBEADD\">\n"
           "<INPUT TYPE=\"HIDDEN\" NAME=\"SYSTEM_UID\" VALUE=\"" + systemUid + "\">\n"
           "<TABLE>\n"
           "<CAPTION><FONT SIZE=\"+2\">ユーザー登録</CAPTION>\n"
           "<TR><TD>ユーザー</TD>\n"
           "<TD><INPUT TYPE=\"TEXT\"   NAME=\"NAME\" SIZE=\"30\" MAXLENGTH=\"8\" ></TD></TR>\n"
           "<TR><TD>パスワード</TD>\n"
           "<TD><INPUT TYPE=\"PASSWORD\"   NAME=\"PASS\" SIZE=\"30\" MAXLENGTH=\"10\"></TD></TR>\n"
           "<TR><TD>ユーザーＩＤ</TD>\n"
           "<TD><INPUT TYPE=\"TEXT\"   NAME=\"UID\"  SIZE=\"30\" MAXLENGTH=\"10\"></TD></TR>\n"
           "<TR><TD>グループＩＤ</TD>\n"
           "<TD><SELECT              NAME=\"GID\" SIZE=\"1\">\n" + groupOptions +
           "    </SELECT></TD></TR>\n"
           "<TR><TD>コメント</TD>\n"
           "<TD><INPUT TYPE=\"TEXT\"   NAME=\"GCOS\" SIZE=\"30\" MAXLENGTH=\"15\"></TD></TR>\n"
           "<TR><TD>ホームディレクトリ</TD>\n"
           "<TD><INPUT TYPE=\"TEXT\"   NAME=\"DIR\" SIZE=\"30\"  MAXLENGTH=\"50\" VALUE=\"" +
           defDir + "\"></TD></TR>\n"
           "<TR><TD>ログインシェル</TD>\n"
           "<TD><SELECT              NAME=\"SHELL\" SIZE=\"1\">\n" + shellOptions +
           "    </SELECT></TD></TR>\n"
           "<TR><TD COLSPAN=\"2\" ALIGN=\"RIGHT\">\n"
           "<INPUT TYPE=\"BUTTON\" VALUE=\" 設 定 \" onClick=\"CheckAddData()\">\n"
           "<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \"></TD></TR>\n"
           "</TABLE>\n"
           "</FORM>\n" + PageFooter();
}

std::string Option(const std::string &value)
{
    // An unselected option whose value serves as both VALUE and shown text. The caller must escape
    // it first.
    return "      <OPTION VALUE=\"" + value + "\" >" + value + "\n";
}

// Group IDs run from 0 up to 4294967294, and one name holds every character that HTML escaping
// changes.
const char kGroups[] =
    "root:x:0:\n"
    "sudo:x:27:\n"
    "equal:x:500:\n"
    "zeta:x:501:\n"
    "devel:x:1001:\n"
    "Alpha:x:4294967294:\n"
    "b&<\"'>:x:2000:\n";

// A group is offered only when its ID is above SYSTEMGID, and groups are sorted in byte order of
// their names, so "Alpha" comes before lower-case names. With SYSTEMGID=500 the group at 500 is
// dropped, and those at 501, 1001, 2000 and 4294967294 stay. With no bound, or a bound of 0, only
// gid 0 is dropped. All five shell options always appear, the first marked SELECTED and any unset
// ones empty.
TEST(UserAddForm, PrintsTheFormByteForByte)
{
    const struct {
        const char *what;
        std::string config;
        std::string systemUid, groupOptions, defDir, shellOptions;
    } cases[] = {
        {"bounds, escaped texts, all shells",
         "SYSTEMUID=499\nSYSTEMGID=500\nDEF_DIR=/home/<&>\"'\nSHELL1=/bin/bash\n"
         "SHELL2=/bin/sh\nSHELL3=/bin/\"z\"sh\nSHELL4=/bin/csh\nSHELL5=/bin/<tcsh>\n",
         "499",
         Option("Alpha") + Option("b&amp;&lt;&quot;&#39;&gt;") + Option("devel") + Option("zeta"),
         "/home/&lt;&amp;&gt;&quot;&#39;",
         "      <OPTION VALUE=\"/bin/bash\" SELECTED>/bin/bash\n" + Option("/bin/sh") +
             Option("/bin/&quot;z&quot;sh") + Option("/bin/csh") + Option("/bin/&lt;tcsh&gt;")},
        {"nothing configured: every group but gid 0, five empty shells", "", "",
         Option("Alpha") + Option("b&amp;&lt;&quot;&#39;&gt;") + Option("devel") +
             Option("equal") + Option("sudo") + Option("zeta"),
         "",
         "      <OPTION VALUE=\"\" SELECTED>\n" + Option("") + Option("") + Option("") +
             Option("")},
        {"bounds 0; SHELL1 and SHELL3 only",
         "SYSTEMUID=0\nSYSTEMGID=0\nSHELL1=/bin/bash\nSHELL3=/bin/sh\n", "0",
         Option("Alpha") + Option("b&amp;&lt;&quot;&#39;&gt;") + Option("devel") +
             Option("equal") + Option("sudo") + Option("zeta"),
         "",
         "      <OPTION VALUE=\"/bin/bash\" SELECTED>/bin/bash\n" + Option("") +
             Option("/bin/sh") + Option("") + Option("")},
        {"only a group above the highest bound", "SYSTEMGID=2147483647\n", "",
         Option("Alpha"), "",
         "      <OPTION VALUE=\"\" SELECTED>\n" + Option("") + Option("") + Option("") +
             Option("")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        sandbox.WriteGroup(kGroups);
        sandbox.WriteConfig(c.config);
        // Each case runs the staff program as its own CGI process in its own sandbox, and both the
        // zero status and the whole page are compared.
        CgiResult result = RunCgi(sandbox, kStaffProgram, CgiRequest::Get("COMMAND=ADD"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, FormPage(c.systemUid, c.groupOptions, c.defDir, c.shellOptions));
    }
}

// The selection offers neither the overflow group nor a group whose name
// useradd would read as another group's ID.
TEST(UserAddForm, OverflowGroupAndNumericNamesOfOtherIdsLeftOut)
{
    Sandbox sandbox;
    // "0" would be read as gid 0 and "27" as gid 27, while "1500" is the gid of the group named
    // "0", so all three are dropped. "1700" names its own gid and stays, next to devel. nogroup,
    // at 65534, is dropped as the overflow group.
    sandbox.WriteGroup("root:x:0:\nsudo:x:27:\n0:x:1500:\n27:x:1600:\n1700:x:1700:\n"
                       "1500:x:1800:\ndevel:x:1001:\nnogroup:x:65534:\n");
    sandbox.WriteConfig("SYSTEMGID=999\n");
    CgiResult result = RunCgi(sandbox, kStaffProgram, CgiRequest::Get("COMMAND=ADD"));
    EXPECT_EQ(result.out,
              FormPage("", Option("1700") + Option("devel"), "",
                       "      <OPTION VALUE=\"\" SELECTED>\n" + Option("") + Option("") +
                           Option("") + Option("")));
}

TEST(UserAddForm, RequestFieldsDoNotReplaceConfiguration)
{
    Sandbox sandbox;
    sandbox.WriteGroup(kGroups);
    sandbox.WriteConfig("SYSTEMGID=1001\n");
    // The configuration sets SYSTEMGID=1001, so only the groups at 2000 and 4294967294 appear. The
    // request's SYSTEMGID, SYSTEMUID, DEF_DIR and SHELL1 change neither the list nor the hidden
    // uid, the home default or the shells.
    CgiResult result = RunCgi(
        sandbox, kStaffProgram,
        CgiRequest::Get("COMMAND=ADD&SYSTEMGID=0&SYSTEMUID=7&DEF_DIR=/etc&SHELL1=/bin/evil"));
    EXPECT_EQ(result.out,
              FormPage("", Option("Alpha") + Option("b&amp;&lt;&quot;&#39;&gt;"), "",
                       "      <OPTION VALUE=\"\" SELECTED>\n" + Option("") + Option("") +
                           Option("") + Option("")));
}

}  // namespace
