// The browser checks of the password and forwarding forms.
#include <cstdio>

#include "user.h"

// Each function is printed after a separator. CheckPassWD and CheckForward also print one after,
// closing the block of both functions of a form.
static const char kSeparator[] =
    "/*---------------------------------------------------------------------------*/\n";

void PrintCheckNewPassScript()
{
    printf("%s", kSeparator);
    // The limits and their order match NewPasswordFault in password.cpp, which repeats them for
    // requests sent without this script, so both must change together. Non-ASCII characters fail
    // here by code unit, and there by byte.
    printf("function CheckNewPass()\n"
           "//パスワード検査\n"
           "//戻り値    true  : OK\n"
           "//          false : NG\n"
           "{\n"
           "\tvar pass = document.form.NEWPASS.value;\n"
           "\tvar lower = 0;\n"
           "\tvar upper = 0;\n"
           "\tvar num = 0;\n"
           "\tvar i, c;\n"
           "\n"
           "\tif (pass == \"\") {\n"
           "\t\talert(\"パスワードが入力されていません。\");\n"
           "\t\treturn false;\n"
           "\t}\n"
           "\tif (pass.length < 6 || pass.length > 8) {\n"
           "\t\talert(\"パスワードは6〜8文字にしてください\");\n"
           "\t\treturn false;\n"
           "\t}\n"
           "\tfor (i = 0; i < pass.length; i++) {\n"
           "\t\tc = pass.charCodeAt(i);\n"
           "\t\tif (c < 0x21 || c > 0x7D) {\n"
           "\t\t\talert(\"パスワードに使用できない文字が含まれています\");\n"
           "\t\t\treturn false;\n"
           "\t\t}\n"
           "\t\tif (c >= 0x61 && c <= 0x7A) lower++;\n"
           "\t\tif (c >= 0x41 && c <= 0x5A) upper++;\n"
           "\t\tif (c >= 0x30 && c <= 0x39) num++;\n"
           "\t}\n"
           "\tif (lower == pass.length || upper == pass.length || num == pass.length) {\n"
           "\t\talert(\"パスワードが単純すぎます。\\nアルファベットと数字等を混ぜてください。\");\n"
           "\t\treturn false;\n"
           "\t}\n"
           "\treturn true;\n"
           "}\n");
}

void PrintCheckPassWDScript()
{
    printf("%s", kSeparator);
    // The checks run in this order: empty name, the new-password rules, then equality with the
    // current password. Only when all of them pass is the form submitted; otherwise an alert shows
    // and nothing is sent.
    printf("function CheckPassWD()\n"
           "//入力データ検査\n"
           "{\n"
           "\tif (document.form.NAME.value == \"\") {\n"
           "\t\talert(\"ユーザー名が入力されていません。\");\n"
           "\t\treturn;\n"
           "\t}\n"
           "\tif (!CheckNewPass()) {\n"
           "\t\treturn;\n"
           "\t}\n"
           "\tif (document.form.PASS.value == document.form.NEWPASS.value) {\n"
           "\t\talert(\"現パスワードと、新パスワードが同じです。\");\n"
           "\t\treturn;\n"
           "\t}\n"
           "\tdocument.form.submit();\n"
           "}\n");
    printf("%s", kSeparator);
}

void PrintCheckFrdNameScript()
{
    printf("%s", kSeparator);
    // This list takes lowercase letters only. The server's kAddressChars in VerifyForwardTarget
    // also takes uppercase, and the empty check exists only here.
    printf("function CheckFrdName()\n"
           "//転送先検査\n"
           "//戻り値    true  : OK\n"
           "//          false : NG\n"
           "{\n"
           "\tvar UseChar = \"abcdefghijklmnopqrstuvwxyz0123456789_-+.@\";\n"
           "\tvar email = document.form.EMAIL.value;\n"
           "\tvar i, c;\n"
           "\n"
           "\tif (email == \"\") {\n"
           "\t\talert(\"転送先が入力されていません。\");\n"
           "\t\treturn false;\n"
           "\t}\n"
           "\tfor (i = 0; i < email.length; i++) {\n"
           "\t\tc = email.charAt(i);\n"
           "\t\tif (UseChar.indexOf(c) == -1) {\n"
           "\t\t\talert(\"転送先に使用できない文字(\" + c + \")が含まれています\");\n"
           "\t\t\treturn false;\n"
           "\t\t}\n"
           "\t}\n"
           "\treturn true;\n"
           "}\n");
}

void PrintCheckForwardScript()
{
    printf("%s", kSeparator);
    // SELECT[0] is the first radio button, the "SET" one in PrintForwardForm, so reordering those
    // buttons changes this test. Cancelling skips the address check.
    printf("function CheckForward()\n"
           "//入力データ検査\n"
           "{\n"
           "\tif (document.form.NAME.value == \"\") {\n"
           "\t\talert(\"ユーザー名が入力されていません。\");\n"
           "\t\treturn;\n"
           "\t}\n"
           "\tif (document.form.SELECT[0].checked) {\n"
           "\t\tif (!CheckFrdName()) {\n"
           "\t\t\treturn;\n"
           "\t\t}\n"
           "\t}\n"
           "\tdocument.form.submit();\n"
           "}\n");
    printf("%s", kSeparator);
}
