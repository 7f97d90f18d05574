// The user list: a plain table, or the choice of a user to modify or of
// users to delete.
#include <cstdio>

#include "cgi.h"
#include "staff.h"

static void PrintListHeadingRow()
{
    printf("<TR BGCOLOR=\"#D0D0FF\"><TH><BR></TH>\n<TH NOWRAP>ユーザー</TH>\n");
    printf("<TH NOWRAP>ユーザーＩＤ</TH>\n<TH NOWRAP>グループＩＤ</TH>\n");
    printf("<TH NOWRAP>ユーザー氏名</TH>\n<TH NOWRAP>ホームディレクトリー</TH>\n");
    printf("<TH NOWRAP>ログインシェル</TH></TR>\n\n");
}

// A text cell, or an empty cell when there is no text.
static void PrintTextCell(const std::string &text)
{
    if (text.empty())
        printf("<TD><BR></TD>\n");
    else
        printf("<TD NOWRAP>%s</TD>\n", EscapeHtmlValue(text).c_str());
}

static void PrintFormOpening(const char *command, const char *caption)
{
    printf("<FORM ACTION=\"./%s\" METHOD=\"POST\">\n", kCgiName);
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\">\n", "COMMAND", command);
    printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
           "<CAPTION><FONT SIZE=\"+2\">%s</FONT></CAPTION>\n\n",
           caption);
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

    for (size_t i = 0; i < gUserList.size(); i++) {
        const UserRecord &user = gUserList[i];
        if (i % 10 == 0)
            PrintListHeadingRow();
        printf("<TR><TD>");
        if (mode != ListMode::View && !IsProtectedUid(user.uid, bound))
            printf("<INPUT TYPE=\"%s\" NAME=\"%s\" VALUE=\"%s\">", control, "NAME",
                   EscapeHtmlValue(user.name).c_str());
        printf("%zu</TD>\n", i);
        printf("<TD>%s</TD>\n", EscapeHtmlValue(user.name).c_str());
        printf("<TD>%u</TD>\n", user.uid);
        auto group = gGroupByGid.find(user.gid);
        const std::string groupName = group == gGroupByGid.end() ? "" : group->second.name;
        printf("<TD>%u(%s)</TD>\n", user.gid, EscapeHtmlValue(groupName).c_str());
        PrintTextCell(user.gecos);
        PrintTextCell(user.dir);
        if (user.shell.empty())
            printf("<TD><BR></TD></TR>\n\n");
        else
            printf("<TD NOWRAP>%s</TD></TR>\n\n", EscapeHtmlValue(user.shell).c_str());
    }

    printf("</TABLE>\n<BR>\n");
    if (mode != ListMode::View) {
        printf("<INPUT TYPE=\"SUBMIT\" VALUE=\"%s\">\n",
               mode == ListMode::Modify ? " 変 更 " : " 削 除 ");
        printf("<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \">\n");
        printf("</FORM>");
    }
    PrintPageFooter();
}
