// The JavaScript checks of the user registration and change forms. Each
// emitter writes one fixed function; nothing from the request, the
// configuration or the account database is inserted.
#include <cstdio>

#include "cgi.h"
#include "staff.h"

// fputs copies the text as it is, so a % in a script needs no escaping.
static void PrintScript(const char *text)
{
    fputs(text, stdout);
}

// Rejects, in this order: an empty name, a digit as the first character, a length outside 3 to 8,
// and any character outside lowercase letters, digits and _-+. . For example, "ab" fails the
// length check, while "a.b1" passes.
void PrintCheckNameScript()
{
    PrintScript(R"JS(/*---------------------------------------------------------------------------*/
function CheckName()
//ユーザー名検査
//戻り値    true  : OK
//          false : NG
{
    var UseChar = "abcdefghijklmnopqrstuvwxyz0123456789_-+.";
//                     ユーザー名に使用できる文字
    var name = document.form.NAME.value;
    var i, c;

    if (name.length == 0) {
        alert("ユーザー名が入力されていません。");
        return false;
    }
    if (!isNaN(name.charAt(0))) {
        alert("ユーザー名の先頭に数字が使われています。");
        return false;
    }
    if (name.length < 3 || name.length > 8) {
        alert("ユーザー名は3〜8文字にしてください");
        return false;
    }
    for (i = 0; i < name.length; i++) {
        c = name.charAt(i);
        if (UseChar.indexOf(c) == -1) {
            alert("ユーザー名に使用できない文字(" + c + ")が含まれています");
            return false;
        }
    }
    return true;
}
)JS");
}

// Accepts 6 to 8 characters, each from 0x21 to 0x7D, so space and ~ are refused. It also refuses a
// password made only of lowercase letters, only of uppercase letters or only of digits. "abcdef"
// fails, while "abc123" and "ABCdef" pass, because no single count equals the length. Symbols
// count toward none, so "!!!!!!" passes.
void PrintCheckPassScript()
{
    PrintScript(R"JS(/*---------------------------------------------------------------------------*/
function CheckPass()
//パスワード検査
//戻り値    true  : OK
//          false : NG
{
    var pass = document.form.PASS.value;
    var lower = 0, upper = 0, num = 0;
    var i, c;

    if (pass.length == 0) {
        alert("パスワードが入力されていません。");
        return false;
    }
    if (pass.length < 6 || pass.length > 8) {
        alert("パスワードは6〜8文字にしてください");
        return false;
    }
    for (i = 0; i < pass.length; i++) {
        c = pass.charCodeAt(i);
        if (c < 0x21 || c > 0x7D) {
            alert("パスワードに使用できない文字が含まれています");
            return false;
        }
        if (c >= 0x61 && c <= 0x7A)
            lower++;
        else if (c >= 0x41 && c <= 0x5A)
            upper++;
        else if (c >= 0x30 && c <= 0x39)
            num++;
    }
    if (lower == pass.length || upper == pass.length || num == pass.length) {
        alert("パスワードが単純すぎます。\nアルファベットと数字等を混ぜてください。");
        return false;
    }
    return true;
}
)JS");
}

// An empty UID passes, because the field is optional. The value must be numeric and above
// SYSTEM_UID: with SYSTEM_UID 999, 999 is refused and 1000 accepted. If SYSTEM_UID does not parse,
// j is NaN, k <= j is false and any numeric uid passes.
void PrintChkUidScript()
{
    PrintScript(R"JS(/*---------------------------------------------------------------------------*/
function ChkUid()
//ユーザーＩＤの検査
//戻り値    true  : OK
//          false : NG
{
    var uid = document.form.UID.value;
    var j, k;

    if (uid.length == 0)
        return true;
    j = parseInt(document.form.SYSTEM_UID.value);
    if (isNaN(uid)) {
        alert("ユーザーＩＤに数字以外の文字が含まれています");
        return false;
    }
    k = parseInt(uid);
    if (k <= j) {
        alert("ユーザーＩＤ(" + k + ")がシステムＩＤ(" + j + ")以下です。\n登録できません。");
        return false;
    }
    return true;
}
)JS");
}

// Allows 0x20 to 0x7D, so spaces are accepted. The colon is refused separately because it
// separates fields in the account database. An empty comment passes.
void PrintChkGcosScript()
{
    PrintScript(R"JS(/*---------------------------------------------------------------------------*/
function ChkGcos()
//gcos検査
//戻り値    true  : OK
//          false : NG
{
    var gcos = document.form.GCOS.value;
    var i, c;

    if (gcos.length == 0)
        return true;
    for (i = 0; i < gcos.length; i++) {
        c = gcos.charCodeAt(i);
        if (c < 0x20 || c > 0x7D) {
            alert("コメントに使用できない文字が含まれています");
            return false;
        }
        if (c == 0x3A) {
            alert("コメントに不正な文字(:)が含まれています");
            return false;
        }
    }
    return true;
}
)JS");
}

// Same as ChkGcos, except that the range starts at 0x21, so a space is refused here.
void PrintChkDirScript()
{
    PrintScript(R"JS(/*---------------------------------------------------------------------------*/
function ChkDir()
//ホームディレクトリ検査
//戻り値    true  : OK
//          false : NG
{
    var dir = document.form.DIR.value;
    var i, c;

    if (dir.length == 0)
        return true;
    for (i = 0; i < dir.length; i++) {
        c = dir.charCodeAt(i);
        if (c < 0x21 || c > 0x7D) {
            alert("ホームディレクトリに使用できない文字が含まれています");
            return false;
        }
        if (c == 0x3A) {
            alert("ホームディレクトリに不正な文字(:)が含まれています");
            return false;
        }
    }
    return true;
}
)JS");
}

// Runs the checks in a fixed order and stops at the first failure, so at most one alert appears.
// It submits only when all five pass.
void PrintCheckAddDataScript()
{
    PrintScript(R"JS(/*---------------------------------------------------------------------------*/
function CheckAddData()
//入力データ検査
{
    if (!CheckName())
        return;
    if (!CheckPass())
        return;
    if (!ChkUid())
        return;
    if (!ChkGcos())
        return;
    if (!ChkDir())
        return;
    document.form.submit();
}
/*---------------------------------------------------------------------------*/
)JS");
}

// Checks only the items whose box is ticked. GID and SHELL come from select lists and only set
// flag. With nothing ticked it alerts and does not submit; if only CHKGCOS is ticked and GCOS is
// "a:b", ChkGcos alerts and nothing is sent.
void PrintCheckModDataScript()
{
    PrintScript(R"JS(/*---------------------------------------------------------------------------*/
function CheckModData()
//入力データ検査
{
    var flag = false;

    if (document.form.CHKPASS.checked) {
        if (!CheckPass())
            return;
        flag = true;
    }
    if (document.form.CHKUID.checked) {
        if (!ChkUid())
            return;
        flag = true;
    }
    if (document.form.CHKGID.checked)
        flag = true;
    if (document.form.CHKGCOS.checked) {
        if (!ChkGcos())
            return;
        flag = true;
    }
    if (document.form.CHKDIR.checked) {
        if (!ChkDir())
            return;
        flag = true;
    }
    if (document.form.CHKSHELL.checked)
        flag = true;
    if (!flag) {
        alert("チェックされた項目がありません");
        return;
    }
    document.form.submit();
}
/*---------------------------------------------------------------------------*/
)JS");
}
