// The check functions of the group registration form.
#include <cstdio>

#include "cgi.h"
#include "staff.h"

// The separator is printed before each of the three functions and once after the last one.
static const char kSeparator[] =
    "/*---------------------------------------------------------------------------*/\n";

void PrintCheckGNameScript()
{
    fputs(kSeparator, stdout);
    // The raw string is printed unchanged into the SCRIPT block opened by PrintGroupAddForm. It
    // refuses an empty name, a leading digit, a length outside 3 to 8, and any character missing
    // from UseChar.
    fputs(R"(function CheckGName()
//グループ名検査
//戻り値    true  : OK
//          false : NG
{
    var UseChar = "abcdefghijklmnopqrstuvwxyz0123456789_-+.";
    var group = document.form.GNAME.value;
    var i;

    if (group == "") {
        alert("グループ名が入力されていません。");
        return false;
    }
    if (!isNaN(group.charAt(0))) {
        alert("グループ名の先頭に数字が使われています。");
        return false;
    }
    if (group.length < 3 || group.length > 8) {
        alert("グループ名は3〜8文字にしてください");
        return false;
    }
    for (i = 0; i < group.length; i++) {
        if (UseChar.indexOf(group.charAt(i)) == -1) {
            alert("グループ名に使用できない文字(" + group.charAt(i) + ")が含まれています");
            return false;
        }
    }
    return true;
}
)",
          stdout);
}

void PrintChkGidScript()
{
    fputs(kSeparator, stdout);
    // An empty ID passes. Otherwise k <= j is refused: with SYSTEM_GID 999, an ID of 999 is
    // refused and 1000 accepted. VerifyGidAboveBound repeats the check on the server.
    fputs(R"(function ChkGid()
//グループＩＤの検査
//戻り値    true  : OK
//          false : NG
{
    var gid = document.form.GID.value;
    var sys_gid;
    var j;
    var k;

    if (gid == "") {
        return true;
    }
    sys_gid = document.form.SYSTEM_GID.value;
    j = parseInt(sys_gid);
    if (isNaN(gid)) {
        alert("グループＩＤに数字以外の文字が含まれています");
        return false;
    }
    k = parseInt(gid);
    if (k <= j) {
        alert("グループＩＤ(" + k + ")がシステムＩＤ(" + j + ")以下です。\n登録できません。");
        return false;
    }
    return true;
}
)",
          stdout);
}

void PrintCheckAddGDataScript()
{
    fputs(kSeparator, stdout);
    // CheckGName runs first and ChkGid second. Each alerts and returns on failure, so the form is
    // submitted only when both return true.
    fputs(R"(function CheckAddGData()
//入力データ検査
{
    if (!CheckGName()) {
        return;
    }
    if (!ChkGid()) {
        return;
    }
    document.form.submit();
}
)",
          stdout);
    fputs(kSeparator, stdout);
}
