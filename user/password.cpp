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

// The rules of the form's CheckNewPass and CheckPassWD, for a request
// sent without the script: the text of the first rule broken, or null.
static const char *NewPasswordFault(const std::string &newPass, const std::string &pass)
{
    if (newPass.empty())
        return "パスワードが入力されていません。";
    // Sizes count bytes. For example, "abc12" (5) and "abcd12345" (9) are refused, and "abc123"
    // (6) goes on.
    if (newPass.size() < 6 || newPass.size() > 8)
        return "パスワードは6〜8文字にしてください";
    size_t lower = 0, upper = 0, digits = 0;
    for (unsigned char c : newPass) {
        // The range is printable ASCII without the blank; '~' (0x7E), control bytes and every byte
        // of a multibyte character are refused.
        if (c < 0x21 || c > 0x7D)
            return "パスワードに使用できない文字が含まれています";
        lower += c >= 'a' && c <= 'z';
        upper += c >= 'A' && c <= 'Z';
        digits += c >= '0' && c <= '9';
    }
    // A password of one class only is refused, so "abcdef", "ABCDEF" and "123456" fail, while
    // "abc123" or "ABC!@#" pass, since symbols count in no class.
    if (lower == newPass.size() || upper == newPass.size() || digits == newPass.size())
        return "パスワードが単純すぎます。<BR>\nアルファベットと数字等を混ぜてください。";
    // This is checked last, so a new password equal to the current one is reported only once it
    // meets the format rules.
    if (newPass == pass)
        return "現パスワードと、新パスワードが同じです。";
    return nullptr;
}

void ChangePasswd()
{
    // Decided and made in the account's turn.
    TurnLock turn;
    // AuthenticateUser raises on any refusal, so what follows runs only for the proven account,
    // with its turn still held in turn.
    AuthenticateUser(turn);
    if (const char *fault = NewPasswordFault(GetCGIValue("NEWPASS"), GetCGIValue("PASS"))) {
        PrintMessagePage(fault, true);
        return;
    }
    const std::string name = GetCGIValue("NAME");
    // An empty hash means hashing failed. It is checked before RunCommand, so usermod is never
    // given an empty -p.
    const std::string hash = HashNewPassword(GetCGIValue("NEWPASS"));
    // The usermod path comes from the USERMOD value, and any nonzero result counts as failure.
    if (hash.empty() || RunCommand({GetCGIValue("USERMOD"), "-p", hash, name}) != 0) {
        PrintMessagePage("パスワードの変更に失敗しました。", true);
        return;
    }
    // The line is written only after usermod succeeded, so each CPAS line stands for a made
    // change.
    WriteUserLog(name);
    PrintMessagePage("パスワードを変更しました", true);
}
