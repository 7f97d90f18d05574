// Page frame, message pages and HTML escaping.
#include "cgi.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

void PrintPageHeader()
{
    printf("Content-Type: text/html\n\n");
    printf("<HTML>\n<HEAD>\n");
    printf("<META NAME=\"robots\" CONTENT=\"noindex,nofollow\">\n");
    printf("<META HTTP-EQUIV=\"Content-Type\" "
           "CONTENT=\"text/html;charset=euc-jp\">\n");
    printf("<META NAME=\"GENERATOR\" CONTENT=\"%s\">\n", kVersionString);
    printf("<TITLE>%s</TITLE>\n", kVersionString);
    printf("</HEAD>\n<BODY TEXT=\"#000000\" LINK=\"#0000FF\" "
           "VLINK=\"#0000FF\" BGCOLOR=\"#EEEEFF\">\n<CENTER>\n");
}

void PrintPageFooter()
{
    printf("</CENTER>\n</BODY>\n</HTML>\n");
}

void PrintBackLink()
{
    printf("<A HREF=\"./%s\">ここ</A>を押して元に戻ってください。<BR>\n"
           "（キャッシュを表示させないために、ブラウザの「戻る」は押さないで"
           "ください）\n",
           kCgiName);
}

void PrintMessagePage(const char *message, bool backLink)
{
    PrintPageHeader();
    printf("%s<BR>\n", message);
    if (backLink)
        PrintBackLink();
    PrintPageFooter();
}

void PrintMessagePage(std::string message, bool backLink)
{
    PrintPageHeader();
    fwrite(message.data(), 1, message.size(), stdout);
    if (backLink)
        PrintBackLink();
    PrintPageFooter();
}

// The five characters that escaping replaces, as bits of their codes
// (all below 64): one test per byte for the common plain text.
static const uint64_t kEscaped = uint64_t(1) << '&' | uint64_t(1) << '<' |
                                 uint64_t(1) << '>' | uint64_t(1) << '"' |
                                 uint64_t(1) << '\'';

void EscapeHtmlValue(std::string_view text, std::string &page)
{
    size_t done = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 64 || (kEscaped >> c & 1) == 0)
            continue;
        const char *reference;
        switch (text[i]) {
        case '&': reference = "&amp;"; break;
        case '<': reference = "&lt;"; break;
        case '>': reference = "&gt;"; break;
        case '"': reference = "&quot;"; break;
        case '\'': reference = "&#39;"; break;
        default: continue;
        }
        page.append(text.data() + done, i - done);
        page.append(reference);
        done = i + 1;
    }
    page.append(text.data() + done, text.size() - done);
}

std::string EscapeHtmlValue(std::string_view text)
{
    std::string out;
    EscapeHtmlValue(text, out);
    return out;
}

void AppendNumber(std::string &page, unsigned long long number)
{
    char digits[24];
    std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
    page.append(digits, end.ptr);
}

void WritePageText(std::string &page, bool all)
{
    static const size_t kPiece = 256 * 1024;
    if (page.size() < kPiece && !all)
        return;
    fwrite(page.data(), 1, page.size(), stdout);
    page.clear();
}

void ExitAfterPage()
{
    fflush(stdout);
    _exit(0);
}
