// Page frame, message pages, HTML escaping, and the output held back
// while a turn is.
#include "cgi.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The five characters that escaping replaces and their references; the
// table gives each byte its number there, 0 for a byte that stays.
static const struct {
    char text[7];
    size_t size;
} kReferences[] = {{"", 0},      {"&amp;", 5},  {"&lt;", 4},
                   {"&gt;", 4},  {"&quot;", 6}, {"&#39;", 5}};

struct EscapeTable {
    unsigned char reference[256];
};

static constexpr EscapeTable MakeEscapeTable()
{
    EscapeTable table = {};
    table.reference[static_cast<unsigned char>('&')] = 1;
    table.reference[static_cast<unsigned char>('<')] = 2;
    table.reference[static_cast<unsigned char>('>')] = 3;
    table.reference[static_cast<unsigned char>('"')] = 4;
    table.reference[static_cast<unsigned char>('\'')] = 5;
    return table;
}

static constexpr EscapeTable kEscapeTable = MakeEscapeTable();

static unsigned ReferenceOf(char c)
{
    return kEscapeTable.reference[static_cast<unsigned char>(c)];
}

// Whether any of eight bytes is one that escaping replaces: a byte of
// the word equal to c, or to c with some bits set, shows as a zero byte
// after an exclusive or, and a word holds a zero byte exactly when
// (v - 0x01...) & ~v & 0x80... is not 0. '\'' stands for itself and '&',
// '>' for itself and '<'.
static bool HasEscaped(uint64_t word)
{
    const uint64_t ones = 0x0101010101010101u, highs = ones << 7;
    const auto hasZero = [&](uint64_t v) { return (v - ones) & ~v & highs; };
    return (hasZero(word ^ (ones * '"')) | hasZero((word | ones) ^ (ones * '\'')) |
            hasZero((word | ones * 2) ^ (ones * '>'))) != 0;
}

static uint64_t Load(const char *bytes, size_t size)
{
    uint64_t word = 0;  // a zero byte is none of the five
    memcpy(&word, bytes, size);
    return word;
}

// The first byte of text that escaping replaces, or the end; eight bytes
// a test, the last ones in a word that overlaps the one before.
static size_t FirstEscaped(std::string_view text)
{
    const size_t size = text.size();
    size_t i = 0;
    if (size >= 8) {
        for (; i + 8 <= size; i += 8)
            if (HasEscaped(Load(text.data() + i, 8)))
                break;
        if (i + 8 > size && (i == size || !HasEscaped(Load(text.data() + size - 8, 8))))
            return size;
    } else if (size >= 4) {
        if (!HasEscaped(Load(text.data(), 4) | Load(text.data() + size - 4, 4) << 32))
            return size;
    }
    while (i < size && ReferenceOf(text[i]) == 0)
        i++;
    return i;
}

char *EscapeHtmlValue(std::string_view text, char *out)
{
    size_t done = FirstEscaped(text);
    out = CopyText(out, text.substr(0, done));  // most texts: all of it
    for (; done < text.size(); done++) {
        const unsigned reference = ReferenceOf(text[done]);
        if (reference == 0) {
            *out++ = text[done];
            continue;
        }
        memcpy(out, kReferences[reference].text, kReferences[reference].size);
        out += kReferences[reference].size;
    }
    return out;
}

void EscapeHtmlValue(std::string_view text, std::string &page)
{
    if (FirstEscaped(text) == text.size()) {
        page.append(text);
        return;
    }
    const size_t at = page.size();
    page.resize(at + text.size() * kEscapedBytesPerByte);
    page.resize(static_cast<size_t>(EscapeHtmlValue(text, &page[at]) - page.data()));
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

char *PageRows::Room(size_t longest)
{
    if (buffer.size() - used < longest) {
        WriteOut();
        if (buffer.size() < longest)
            buffer.resize(longest);
    }
    return buffer.data() + used;
}

void PageRows::WriteOut()
{
    fwrite(buffer.data(), 1, used, stdout);
    used = 0;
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
