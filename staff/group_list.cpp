// The group list (plain or with check boxes) and the group registration form.
#include <cstdio>
#include <string>

#include "cgi.h"
#include "staff.h"

void PrintGroupList(ListMode mode)
{
    // The bound is read once per page and applied to every row's check box decision.
    const uint32_t bound = ReadGidBound();
    const bool deleting = mode == ListMode::Delete;

    PrintPageHeader();
    if (deleting) {
        printf("<FORM ACTION=\"./%s\" METHOD=\"POST\">\n", kCgiName);
        // COMMAND=GP_WILLBEDEL makes the submitted form reach DeleteGroups through kPostCommands.
        printf("<INPUT TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\">\n", "COMMAND",
               "GP_WILLBEDEL");
        printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\" WIDTH=\"300\">\n"
               "<CAPTION><FONT SIZE=\"+2\"><B>グループ削除</B></FONT></CAPTION>\n\n");
    } else {
        printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\" WIDTH=\"300\">\n"
               "<CAPTION><FONT SIZE=\"+1\"><B>グループ一覧</B></FONT></CAPTION>\n\n");
    }

    // Rows are left unclosed, heading rows included.
    PageRows rows;
    size_t n = 0;
    // Rows follow the order of gGroupByGid, and each key points into gGroupList through key.index.
    for (const IdKey &key : gGroupByGid) {
        const GroupRecord &group = gGroupList[key.index];
        const std::string_view name = Text(group.name);
        // Room is reserved for the worst case before writing: the fixed row bytes plus twice the
        // name's size at the largest escaped width per byte.
        char *out = rows.Room(kListRowFixedBytes + 2 * name.size() * kEscapedBytesPerByte);
        // The heading row is repeated before rows 0, 10, 20 and so on, keeping column titles in
        // view on long lists.
        if (n % 10 == 0)
            out = CopyLiteral(out, "<TR BGCOLOR=\"#D0D0FF\"><TH><BR></TH>\n"
                                   "<TH NOWRAP>グループ</TH>\n"
                                   "<TH NOWRAP>グループＩＤ</TH>\n");
        // Protected groups get a null input type and so no check box, even on the delete page.
        // MayDeleteGroup checks again when the form is submitted.
        const bool offered = deleting && !IsProtectedGid(group.gid, bound);
        out = WriteListRowStart(out, offered ? "CHECKBOX" : nullptr, "GNAME", name, n);
        out = CopyNumber(out, group.gid);
        out = CopyLiteral(out, "</TD>\n");
        // Keep commits what was written up to out. WriteOut then prints all kept rows at once.
        rows.Keep(out);
        n++;
    }
    rows.WriteOut();

    printf("</TABLE>\n<BR>\n");
    if (deleting) {
        printf("<INPUT TYPE=\"SUBMIT\" VALUE=\" 削 除 \">\n");
        printf("<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \">\n");
        printf("</FORM>");
    }
    PrintPageFooter();
}

void PrintGroupAddForm()
{
    PrintPageHeader();
    printf("<SCRIPT language=\"JavaScript\">\n<!--\n");
    PrintCheckGNameScript();
    PrintChkGidScript();
    PrintCheckAddGDataScript();
    printf("//-->\n</SCRIPT>\n\n");

    printf("<FORM ACTION=\"./%s\" METHOD=\"POST\" NAME=\"form\">\n", kCgiName);
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\">\n", "COMMAND",
           "GP_WILLBEADD");
    // SYSTEM_GID carries the SYSTEMGID value, escaped; ChkGid reads it in the browser as the bound
    // that a new ID must exceed.
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"SYSTEM_GID\" VALUE=\"%s\">\n",
           EscapeHtmlValue(GetCGIValue("SYSTEMGID")).c_str());
    printf("<TABLE>\n");
    printf("<CAPTION><FONT SIZE=\"+2\">グループ登録</CAPTION>\n");
    printf("<TR><TD NOWRAP>グループ名</TD>\n");
    printf("<TD><INPUT TYPE=\"TEXT\"   NAME=\"%s\" SIZE=\"15\" MAXLENGTH=\"10\" ></TD>\n",
           "GNAME");
    printf("<TD NOWRAP>グループＩＤ</TD>\n");
    printf("<TD><INPUT TYPE=\"TEXT\"   NAME=\"%s\"  SIZE=\"15\" MAXLENGTH=\"10\"></TD></TR>\n",
           "GID");
    printf("<TR><TD COLSPAN=\"4\" ALIGN=\"RIGHT\">\n");
    // The button is not a submit button: the form is sent only by CheckAddGData, after both checks
    // pass.
    printf("<INPUT TYPE=\"BUTTON\" VALUE=\" 設 定 \" onClick=\"CheckAddGData()\">\n");
    printf("<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \"></TD></TR>\n");
    printf("</TABLE>\n</FORM>\n");
    PrintPageFooter();
}
