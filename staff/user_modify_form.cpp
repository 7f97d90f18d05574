// The form that changes one account, with a check box for each item.
#include <cstdio>

#include "cgi.h"
#include "staff.h"

// Opens a table row holding a check box and its label and leaves the row open; the text, password
// or select cell printed next closes it with </TR>. CheckModData reads each box's checked state by
// its NAME.
static void PrintCheckBoxCell(const char *box, const char *label)
{
    printf("<TR><TD><INPUT TYPE=\"CHECKBOX\" NAME=\"%s\">%s</TD>\n", box, label);
}

// Closes the row that PrintCheckBoxCell opened. Only value is HTML-escaped. field and maxLength
// are printed raw, so callers pass fixed strings only.
static void PrintTextCell(const char *field, const char *maxLength,
                          std::string_view value)
{
    printf("<TD><INPUT TYPE=\"TEXT\" NAME=\"%s\" SIZE=\"30\" MAXLENGTH=\"%s\" "
           "VALUE=\"%s\"></TD></TR>\n\n",
           field, maxLength, EscapeHtmlValue(value).c_str());
}

static void PrintSelectHead(const char *field)
{
    // Leaves the SELECT open: the caller writes the options and then prints </SELECT></TD></TR>
    // itself.
    printf("<TD><SELECT              NAME=\"%s\" SIZE=\"1\">\n", field);
}

void PrintUserModifyForm()
{
    // Read before any page output. It decides which groups IsOfferedGroup lets into the GID list.
    const uint32_t gidBound = ReadGidBound();
    const std::string name = GetCGIValue("NAME");
    // An empty or absent NAME throws before any page text is written.
    if (name.empty())
        throw ErrorCode::NoUserSelected;
    const UserRecord &user = UserByName(name);
    // UserByName gives a default record for a missing name, so HasUserName keeps such a name from
    // being judged by a default uid and gid.
    if (HasUserName(name) && IsProtectedAccount(name, user.uid, user.gid))
        RaiseMessage("ユーザー(" + name + ")は変更が禁止されているユーザーです。");
    // Escaped once and used twice below, as the hidden field's value and as the shown heading.
    const std::string escapedName = EscapeHtmlValue(name);

    PrintPageHeader();
    // CheckModData calls CheckPass, ChkUid, ChkGcos and ChkDir, so all four must be emitted in
    // this block for the button to work. CheckName is not called and is not emitted.
    printf("<SCRIPT language=\"JavaScript\">\n<!--\n");
    PrintCheckPassScript();
    PrintChkUidScript();
    PrintChkGcosScript();
    PrintChkDirScript();
    PrintCheckModDataScript();
    printf("//-->\n</SCRIPT>\n\n");

    printf("<FORM ACTION=\"./%s\" METHOD=\"POST\" NAME=\"form\">\n", kCgiName);
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\">\n", "COMMAND", "TOBEMOD");
    // ChkUid reads SYSTEM_UID and refuses any uid at or below it, so the request's SYSTEMUID is
    // carried into the form.
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"SYSTEM_UID\" VALUE=\"%s\">\n",
           EscapeHtmlValue(GetCGIValue("SYSTEMUID")).c_str());
    printf("<TABLE>\n");
    printf("<CAPTION><FONT SIZE=\"+2\">ユーザー情報変更</CAPTION>\n");

    printf("<TR><TH><FONT SIZE=\"+1\">ユーザー</FONT></TH>\n");
    printf("<TH><INPUT TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\" ><FONT SIZE=\"+1\">%s"
           "</FONT></TH></TR>\n\n",
           "NAME", escapedName.c_str(), escapedName.c_str());

    PrintCheckBoxCell("CHKPASS", "パスワード");
    // No VALUE is printed, so the password field always starts empty.
    printf("<TD><INPUT TYPE=\"PASSWORD\" NAME=\"%s\" SIZE=\"30\" MAXLENGTH=\"15\">"
           "</TD></TR>\n\n",
           "PASS");

    PrintCheckBoxCell("CHKUID", "ユーザーＩＤ");
    // Printed with %u, so the number needs no escaping.
    printf("<TD><INPUT TYPE=\"TEXT\" NAME=\"%s\" SIZE=\"30\" MAXLENGTH=\"10\" "
           "VALUE=\"%u\"></TD></TR>\n\n",
           "UID", user.uid);

    PrintCheckBoxCell("CHKGID", "グループＩＤ");
    PrintSelectHead("GID");
    std::string options;
    // The account's current group comes first and is marked selected. The loop then adds every
    // group that IsOfferedGroup accepts, in gGroupByName key order.
    AppendOption(options, Text(GroupByGid(user.gid).name), true);
    for (const NameKey &key : gGroupByName)
        if (IsOfferedGroup(gGroupList[key.index], gidBound))
            AppendOption(options, Text(gGroupList[key.index].name), false);
    WritePageText(options, true);
    printf("    </SELECT></TD></TR>\n");

    PrintCheckBoxCell("CHKGCOS", "コメント");
    PrintTextCell("GCOS", "20", Text(user.gecos));

    PrintCheckBoxCell("CHKDIR", "ホームディレクトリー");
    PrintTextCell("DIR", "30", Text(user.dir));

    PrintCheckBoxCell("CHKSHELL", "ログインシェル");
    PrintSelectHead("SHELL");
    AppendOption(options, Text(user.shell), true);
    // The current shell comes first and is selected, followed by the request's SHELL1 to SHELL5
    // values in that order.
    for (const char *key : {"SHELL1", "SHELL2", "SHELL3", "SHELL4", "SHELL5"})
        AppendOption(options, GetCGIValue(key), false);
    WritePageText(options, true);
    printf("    </SELECT></TD></TR>\n");

    printf("<TR><TD COLSPAN=\"2\" ALIGN=\"RIGHT\">\n");
    // A plain button, not a submit: the form is sent only when CheckModData calls submit() after
    // its checks.
    printf("<INPUT TYPE=\"BUTTON\" VALUE=\" 変 更 \" onClick=\"CheckModData()\">\n");
    printf("<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \"></TD></TR>\n\n");
    printf("</TABLE>\n");
    printf("</FORM>\n");
    PrintPageFooter();
}
