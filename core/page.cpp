// Page frame, message pages, HTML escaping, and the output held back
// while a turn is.
#include "cgi.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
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

// ---- output held back -----------------------------------------------------

// A full pipe on the caller's stdout or stderr must stall only this
// request, never one that waits for the turn: while a turn is held stdout
// is a buffer in memory, and lines for stderr wait in a text.
static FILE *gCallerStdout = nullptr;
static char *gHeldText = nullptr;
static size_t gHeldSize = 0;
static int gHoldDepth = 0;
bool gHeldPageLost = false;
std::string gHeldStderr;

HeldPage::HeldPage() : unwinding_(std::uncaught_exceptions())
{
    if (gHoldDepth++ > 0)
        return;
    fflush(stdout);
    FILE *held = open_memstream(&gHeldText, &gHeldSize);
    if (held == nullptr) {
        gHoldDepth--;
        throw std::bad_alloc();
    }
    gCallerStdout = stdout;
    stdout = held;
}

HeldPage::~HeldPage()
{
    if (--gHoldDepth > 0)
        return;
    FILE *held = stdout;
    // A buffer that could not grow has lost part of the page.
    const bool whole = fflush(held) == 0 && ferror(held) == 0;
    stdout = gCallerStdout;
    gCallerStdout = nullptr;
    fclose(held);
    // A failure on its way out: the handler's page takes the place of
    // whatever this one got to.
    const bool failing = std::uncaught_exceptions() > unwinding_;
    if (!whole)
        gHeldPageLost = true;
    else if (!failing)
        fwrite(gHeldText, 1, gHeldSize, stdout);
    free(gHeldText);
    gHeldText = nullptr;
    gHeldSize = 0;
}

void HoldStderrText(std::string_view text)
{
    gHeldStderr.append(text);
}

std::string ShowControlBytes(std::string_view text)
{
    std::string shown(text);
    for (char &c : shown)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F)
            c = '?';
    return shown;
}

// In writes of whole lines, at most PIPE_BUF bytes each, so that lines of
// concurrent requests never mix in a pipe.
void WriteHeldStderr()
{
    static const size_t kPiece = 4096;
    size_t done = 0;
    while (done < gHeldStderr.size()) {
        size_t size = std::min(kPiece, gHeldStderr.size() - done);
        if (done + size < gHeldStderr.size()) {
            const size_t lineEnd = gHeldStderr.rfind('\n', done + size - 1);
            if (lineEnd != std::string::npos && lineEnd >= done)
                size = lineEnd + 1 - done;
        }
        ssize_t n = write(STDERR_FILENO, gHeldStderr.data() + done, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // nowhere left to tell it
        done += static_cast<size_t>(n);
    }
    gHeldStderr.clear();
}

// ---- a change made --------------------------------------------------------

bool gChangeMade = false;
// Memory set aside at the start of a request and given back once a change
// has been made, so that its log line and the short page can still be
// written when the rest of the memory is used up.
static void *gMemoryReserve = nullptr;
static const size_t kMemoryReserve = 1024 * 1024;

void ReserveMemory()
{
    gChangeMade = false;
    if (gMemoryReserve == nullptr)
        gMemoryReserve = malloc(kMemoryReserve);
    if (gMemoryReserve == nullptr)
        throw std::bad_alloc();
}

void NoteChangeMade()
{
    gChangeMade = true;
    free(gMemoryReserve);
    gMemoryReserve = nullptr;
}

void PrintChangeMadePage()
{
    PrintMessagePage("変更を行いましたが、メモリーが足りないため、結果を表示できませんでした。"
                     "操作ログと一覧で確かめてください。",
                     true);
}
