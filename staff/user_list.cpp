// The user list: a plain table, or the choice of a user to modify or of
// users to delete.
#include <cstdio>
#include <string>

#include "cgi.h"
#include "staff.h"

static void AppendListHeadingRow(std::string &page)
{
    page += "<TR BGCOLOR=\"#D0D0FF\"><TH><BR></TH>\n<TH NOWRAP>ユーザー</TH>\n";
    page += "<TH NOWRAP>ユーザーＩＤ</TH>\n<TH NOWRAP>グループＩＤ</TH>\n";
    page += "<TH NOWRAP>ユーザー氏名</TH>\n<TH NOWRAP>ホームディレクトリー</TH>\n";
    page += "<TH NOWRAP>ログインシェル</TH></TR>\n\n";
}

// A text cell, or an empty cell when there is no text; end closes it.
static void AppendTextCell(std::string &page, std::string_view text, const char *end)
{
    if (text.empty()) {
        page += "<TD><BR></TD>";
    } else {
        page += "<TD NOWRAP>";
        EscapeHtmlValue(text, page);
        page += "</TD>";
    }
    page += end;
}

static void PrintFormOpening(const char *command, const char *caption)
{
    printf("<FORM ACTION=\"./%s\" METHOD=\"POST\">\n", kCgiName);
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\">\n", "COMMAND", command);
    printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
           "<CAPTION><FONT SIZE=\"+2\">%s</FONT></CAPTION>\n\n",
           caption);
}

void AppendListRowStart(std::string &page, const char *control, const char *field,
                        std::string_view name, size_t n)
{
    page += "<TR><TD>";
    if (control != nullptr) {
        page += "<INPUT TYPE=\"";
        page += control;
        page += "\" NAME=\"";
        page += field;
        page += "\" VALUE=\"";
        EscapeHtmlValue(name, page);
        page += "\">";
    }
    AppendNumber(page, n);
    page += "</TD>\n<TD>";
    EscapeHtmlValue(name, page);
    page += "</TD>\n<TD>";
}

void PrintUserList(ListMode mode)
{
    const uint32_t bound = ReadUidBound();
    const char *control = mode == ListMode::Modify ? "RADIO" : "CHECKBOX";

    PrintPageHeader();
    switch (mode) {
    case ListMode::View:
        printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
               "<CAPTION><FONT SIZE=\"+2\">ユーザー一覧</FONT></CAPTION>\n\n");
        break;
    case ListMode::Modify:
        PrintFormOpening("WILLBEMOD", "ユーザー情報変更");
        break;
    case ListMode::Delete:
        PrintFormOpening("WILLBEDEL", "ユーザー削除");
        break;
    }

    // Rows go out in large pieces, not a printf per cell.
    std::string page;
    page.reserve(512 * 1024);
    for (size_t i = 0; i < gUserList.size(); i++) {
        const UserRecord &user = gUserList[i];
        if (i % 10 == 0)
            AppendListHeadingRow(page);
        const bool offered = mode != ListMode::View && !IsProtectedListedUser(user, bound);
        AppendListRowStart(page, offered ? control : nullptr, "NAME", Text(user.name), i);
        AppendNumber(page, user.uid);
        page += "</TD>\n<TD>";
        AppendNumber(page, user.gid);
        page += "(";
        EscapeHtmlValue(Text(GroupByGid(user.gid).name), page);
        page += ")</TD>\n";
        AppendTextCell(page, Text(user.gecos), "\n");
        AppendTextCell(page, Text(user.dir), "\n");
        AppendTextCell(page, Text(user.shell), "</TR>\n\n");
        WritePageText(page);
    }
    WritePageText(page, true);

    printf("</TABLE>\n<BR>\n");
    if (mode != ListMode::View) {
        printf("<INPUT TYPE=\"SUBMIT\" VALUE=\"%s\">\n",
               mode == ListMode::Modify ? " 変 更 " : " 削 除 ");
        printf("<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \">\n");
        printf("</FORM>");
    }
    PrintPageFooter();
}
