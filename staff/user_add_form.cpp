// The registration form of a new user.
#include <cstdio>

#include "cgi.h"
#include "staff.h"

static std::string Escaped(const char *name)
{
    return EscapeHtmlValue(GetCGIValue(name));
}

void AppendOption(std::string &options, std::string_view value, bool selected)
{
    options += "      <OPTION VALUE=\"";
    EscapeHtmlValue(value, options);
    options += selected ? "\" SELECTED>" : "\" >";
    EscapeHtmlValue(value, options);
    options += "\n";
    WritePageText(options);
}

void PrintUserAddForm()
{
    // The bound is read once, so each group in the selection is judged against the same SYSTEMGID
    // value.
    const uint32_t groupBound = ReadGidBound();

    PrintPageHeader();
    printf("<SCRIPT language=\"JavaScript\">\n<!--\n");
    PrintCheckNameScript();
    PrintCheckPassScript();
    PrintChkUidScript();
    PrintChkGcosScript();
    PrintChkDirScript();
    PrintCheckAddDataScript();
    printf("//-->\n</SCRIPT>\n\n");

    printf("<FORM ACTION=\"./%s\" METHOD=\"POST\" NAME=\"form\">\n", kCgiName);
    // The hidden COMMAND value WILLBEADD is what the posted form carries back to pick
    // registration.
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\">\n", "COMMAND", "WILLBEADD");
    // SYSTEMUID goes back under the name SYSTEM_UID, escaped, since it lands inside an attribute.
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"SYSTEM_UID\" VALUE=\"%s\">\n",
           Escaped("SYSTEMUID").c_str());
    printf("<TABLE>\n");
    printf("<CAPTION><FONT SIZE=\"+2\">ユーザー登録</CAPTION>\n");

    printf("<TR><TD>ユーザー</TD>\n");
    printf("<TD><INPUT TYPE=\"TEXT\"   NAME=\"%s\" SIZE=\"30\" MAXLENGTH=\"8\" ></TD></TR>\n",
           "NAME");
    printf("<TR><TD>パスワード</TD>\n");
    printf("<TD><INPUT TYPE=\"PASSWORD\"   NAME=\"%s\" SIZE=\"30\" MAXLENGTH=\"10\"></TD></TR>\n",
           "PASS");
    printf("<TR><TD>ユーザーＩＤ</TD>\n");
    printf("<TD><INPUT TYPE=\"TEXT\"   NAME=\"%s\"  SIZE=\"30\" MAXLENGTH=\"10\"></TD></TR>\n",
           "UID");

    printf("<TR><TD>グループＩＤ</TD>\n");
    printf("<TD><SELECT              NAME=\"%s\" SIZE=\"1\">\n", "GID");
    std::string options;
    // Groups are offered in name order; IsOfferedGroup drops protected IDs and any name that
    // useradd -g would read as a different group's ID.
    for (const NameKey &key : gGroupByName) {
        if (!IsOfferedGroup(gGroupList[key.index], groupBound))
            continue;
        AppendOption(options, Text(gGroupList[key.index].name), false);
    }
    WritePageText(options, true);
    printf("    </SELECT></TD></TR>\n");

    printf("<TR><TD>コメント</TD>\n");
    printf("<TD><INPUT TYPE=\"TEXT\"   NAME=\"%s\" SIZE=\"30\" MAXLENGTH=\"15\"></TD></TR>\n",
           "GCOS");
    printf("<TR><TD>ホームディレクトリ</TD>\n");
    // DIR starts as DEF_DIR; the length limit here binds only the browser, and NormalizeHomeDir
    // and VerifyHomeBase check the value again on the server.
    printf("<TD><INPUT TYPE=\"TEXT\"   NAME=\"%s\" SIZE=\"30\"  MAXLENGTH=\"50\" "
           "VALUE=\"%s\"></TD></TR>\n",
           "DIR", Escaped("DEF_DIR").c_str());

    printf("<TR><TD>ログインシェル</TD>\n");
    printf("<TD><SELECT              NAME=\"%s\" SIZE=\"1\">\n", "SHELL");
    // SHELL1 is preselected, so a form sent untouched asks for it; SHELL2 to SHELL5 follow
    // unselected.
    printf("      <OPTION VALUE=\"%s\" SELECTED>%s\n", Escaped("SHELL1").c_str(),
           Escaped("SHELL1").c_str());
    for (const char *key : {"SHELL2", "SHELL3", "SHELL4", "SHELL5"})
        printf("      <OPTION VALUE=\"%s\" >%s\n", Escaped(key).c_str(), Escaped(key).c_str());
    printf("    </SELECT></TD></TR>\n");

    printf("<TR><TD COLSPAN=\"2\" ALIGN=\"RIGHT\">\n");
    // A plain button, not a submit: CheckAddData decides in the browser whether to send, and the
    // server checks still run on whatever arrives.
    printf("<INPUT TYPE=\"BUTTON\" VALUE=\" 設 定 \" onClick=\"CheckAddData()\">\n");
    printf("<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \"></TD></TR>\n");
    printf("</TABLE>\n");
    printf("</FORM>\n");
    PrintPageFooter();
}
