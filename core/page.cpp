// Page frame, message pages and HTML escaping.
#include "cgi.h"

#include <cstdio>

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

std::string EscapeHtmlValue(const std::string &text)
{
    // Most values hold none of the five: one scan, one copy.
    if (text.find_first_of("&<>\"'") == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}
