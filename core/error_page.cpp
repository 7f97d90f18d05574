// The page of each ErrorCode, printed by the entry points' handler.
#include "cgi.h"

#include <cstdio>
#include <utility>
#include <new>

// Rebuilds the request from its decoded pairs as escaped HTML. It puts "&amp;" between pairs and
// leaves the values of PASS and NEWPASS empty, so the '=' shows but the value does not.
void PrintRequestForDisplay()
{
    // Written in pieces as it is escaped: the request may be 8 MiB.
    std::string page;
    bool first = true, lastHasValue = false;
    for (const CGIPair &pair : SplitCGIPairs(gRequestData)) {
        if (!first)
            page += "&amp;";
        first = false;
        lastHasValue = pair.hasValue;
        EscapeHtmlValue(pair.name, page);
        if (pair.hasValue) {
            page += '=';
            if (pair.name != "PASS" && pair.name != "NEWPASS")
                EscapeHtmlValue(pair.value, page);
        }
        // WritePageText writes only once page reaches its piece size. The final call, with true,
        // writes whatever is left.
        WritePageText(page);
    }
    // The splitter drops the separator after a last value; the page keeps it.
    const size_t end = gRequestData.find('\0');
    const size_t size = end == std::string::npos ? gRequestData.size() : end;
    // lastHasValue implies at least one pair, so size is at least 1 here. For "A=1&" the splitter
    // yields one pair and this adds the trailing "&amp;".
    if (lastHasValue && gRequestData[size - 1] == '&')
        page += "&amp;";
    WritePageText(page, true);
}

// Stores the text for the Message case of PrintPageOfCode, which escapes it before printing.
void RaiseMessage(std::string message)
{
    gErrorMessage = std::move(message);
    throw ErrorCode::Message;
}

static void PrintPageOfCode(ErrorCode code, bool staffCodes)
{
    // Codes in this switch get a page for every caller. A code found in neither switch prints
    // nothing.
    switch (code) {
    case ErrorCode::Message:
        PrintMessagePage(EscapeHtmlValue(gErrorMessage) + "<BR>\n", true);
        return;
    case ErrorCode::NotCgi:
        // The header is left out on purpose: NotCgi comes from a missing REQUEST_METHOD, so the
        // output goes to a terminal, not a browser.
        printf("%sはCGIプログラムです。コマンドラインがら動かすことはできません。\n",
               kVersionString);
        return;
    case ErrorCode::NoRequestData:
        PrintNoRequestDataPage();
        return;
    case ErrorCode::LockBusy:
        PrintLockErrorPage();
        return;
    case ErrorCode::LockDeleteFailed:
        PrintMessagePage("ロックファイル(lock_file.lck)を削除することができませんでした。"
                         "<BR>\nシステム管理者に相談してください。",
                         true);
        return;
    case ErrorCode::DumpDone:
        // The dump has already printed the whole response.
        return;
    case ErrorCode::NoRoot:
        PrintMessagePage("root権限を得ることができませんでした<BR>\n"
                         "quorvelのインストールが不完全です。<BR>\n",
                         true);
        return;
    case ErrorCode::UnknownCommand:
        PrintPageHeader();
        printf("未実装の命令です<BR>\n");
        PrintRequestForDisplay();
        printf("\n<BR>\n");
        PrintBackLink();
        PrintPageFooter();
        return;
    default:
        break;
    }
    // Codes in the second switch get a page only when the caller passes staffCodes.
    if (!staffCodes)
        return;
    switch (code) {
    case ErrorCode::NoUserSelected:
        PrintMessagePage("ユーザーが選択されていません<BR>\n", true);
        return;
    case ErrorCode::UserAddFailed:
        PrintMessagePage("ユーザーの登録に失敗しました。<BR>\n", true);
        return;
    case ErrorCode::UserModifyFailed:
        PrintMessagePage("ユーザー情報変更に失敗しました。<BR>\n", true);
        return;
    case ErrorCode::GroupAddFailed:
        PrintMessagePage("グループの登録に失敗しました。<BR>\n", true);
        return;
    default:
        return;
    }
}

void PrintNoRequestDataPage()
{
    PrintMessagePage("CGIのエラーです。データの長さが設定されていません。\n", true);
}

void PrintErrorPage(ErrorCode code, bool staffCodes)
{
    try {
        PrintPageOfCode(code, staffCodes);
    } catch (const std::bad_alloc &) {
        PrintNoRequestDataPage();
    }
}
