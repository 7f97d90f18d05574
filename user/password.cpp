// The password form and the password change.
#include <cstdio>

#include "cgi.h"
#include "user.h"

void PrintPasswdForm()
{
    PrintPageHeader();
    printf("<SCRIPT language=\"JavaScript\">\n<!--\n");
    PrintCheckNewPassScript();
    PrintCheckPassWDScript();
    printf("//-->\n</SCRIPT>\n\n");
    printf("<FORM ACTION=\"./%s\" METHOD=\"POST\" NAME=\"form\">\n", kCgiName);
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\">\n\n", "COMMAND", "PASSWD");
    printf("<TABLE>\n<CAPTION><FONT SIZE=\"+2\">パスワード変更</CAPTION>\n\n");
    printf("<TR><TD NOWRAP>アカウント</TD>\n");
    printf("<TD><INPUT TYPE=\"TEXT\"   NAME=\"%s\"     SIZE=\"30\" MAXLENGTH=\"10\" ></TD></TR>\n\n",
           "NAME");
    printf("<TR><TD NOWRAP>現パスワード</TD>\n");
    printf("<TD><INPUT TYPE=\"PASSWORD\" NAME=\"%s\"     SIZE=\"30\" MAXLENGTH=\"15\" ></TD></TR>\n\n",
           "PASS");
    printf("<TR><TD NOWRAP>新パスワード</TD>\n");
    printf("<TD><INPUT TYPE=\"PASSWORD\" NAME=\"%s\"     SIZE=\"30\" MAXLENGTH=\"15\" ></TD></TR>\n\n",
           "NEWPASS");
    printf("<TR><TD COLSPAN=\"2\"  ALIGN=\"RIGHT\">\n");
    printf("<INPUT TYPE=\"BUTTON\" VALUE=\" 変 更 \" onClick=\"CheckPassWD()\">\n");
    printf("<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \">\n\n");
    printf("</TABLE>\n</FORM>\n");
    PrintPageFooter();
}

void ChangePasswd()
{
    AuthenticateUser();
    const std::string name = GetCGIValue("NAME");
    const std::string hash = HashNewPassword(GetCGIValue("NEWPASS"));
    if (hash.empty() || RunCommand({GetCGIValue("USERMOD"), "-p", hash, name}) != 0) {
        PrintMessagePage("パスワードの変更に失敗しました。", true);
        return;
    }
    WriteUserLog(name);
    PrintMessagePage("パスワードを変更しました", true);
}
