// Diagnostic dumps: each prints the whole response and ends the request.
#include "cgi.h"

#include <cstdio>

// Prints a plain-text header and the text, then throws DumpDone; the error page for DumpDone
// prints nothing, so this text is the whole response.
void DebugPrint(const char *text)
{
    printf("Content-Type: text/plain\n\n");
    printf("%s\n", text);
    throw ErrorCode::DumpDone;
}

void DebugPrint(std::string text)
{
    printf("Content-Type: text/plain\n\n");
    // Unlike the const char * overload, this one puts a blank line before the text.
    printf("\n%s\n", text.c_str());
    throw ErrorCode::DumpDone;
}

void DebugDumpChars(const char *text)
{
    printf("Content-Type: text/plain\n\n");
    // Prints one line per byte: its index, its hex value and the character itself, so "A" gives
    // "00  41  A".
    for (size_t i = 0; text[i] != '\0'; i++)
        printf("%02zu  %02x  %c\n", i, static_cast<unsigned char>(text[i]), text[i]);
    printf("\n%s\n", text);
    throw ErrorCode::DumpDone;
}

void DebugDumpCGIData()
{
    PrintPageHeader();
    printf("<TABLE>\n<TR><TD>\n");
    for (const auto &[name, value] : gCGIData.Merged()) {
        // The values of PASS and NEWPASS are never shown.
        if (name == "PASS" || name == "NEWPASS")
            continue;
        printf("gCGIData[%s] = \"%s\"<BR>\n", EscapeHtmlValue(name).c_str(),
               EscapeHtmlValue(value).c_str());
    }
    printf("</TD></TR>\n</TABLE>\n");
    PrintPageFooter();
    throw ErrorCode::DumpDone;
}
