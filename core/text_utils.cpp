// URL encoding, the CheckStr script, calendar helpers, a classifier of
// Japanese encodings, and plain text to HTML text and back.
#include "cgi.h"

#include <cstdio>
#include <cstring>

void URLEncode(const char *source, std::string &result)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char *p = source; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ') {
            encoded += '+';
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                   (c >= '0' && c <= '9') || strchr("*-.@_", c) != nullptr) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    result = encoded;  // only now: source may be result's own text
}

void PrintCheckStrScript()
{
    printf("function CheckStr(str)\n"
           "{\n"
           "\tif (str.indexOf(\"&\") != -1 || str.indexOf(\"=\") != -1 ||\n"
           "\t    str.indexOf(\",\") != -1) {\n"
           "\t\talert(\"入力した文字の中に 「&=,(コンマ)」 のいずれかが含まれています。"
           "\\n「&=,(コンマ)」を除いてください。\");\n"
           "\t\treturn false;\n"
           "\t}\n"
           "\treturn true;\n"
           "}\n");
}

int32_t DaysInMonth(int32_t year, int32_t month)
{
    static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        month = 1;
    if (month == 2) {
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return leap ? 29 : 28;
    }
    return kDays[month - 1];
}

int32_t DayOfWeek(int32_t year, int32_t month, int32_t day)
{
    // 64-bit so that no argument overflows; the same result as 32-bit
    // arithmetic wherever that does not overflow.
    int64_t y = year, m = month, d = day;
    if (m == 1 || m == 2) {
        y -= 1;
        m += 12;
    }
    return static_cast<int32_t>((y + y / 4 - y / 100 + y / 400 + (13 * m + 8) / 5 + d) % 7);
}

uint8_t ClassifyJapaneseChar(const char *position)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(position);
    unsigned b0 = p[0];
    if (b0 == 0)
        return 0;
    unsigned b1 = p[1];
    if (b0 == 0x1B) {
        if (b1 == 0)
            return 0;
        unsigned b2 = p[2];
        if (b1 == 0x24 && b2 == 0x42) return 0x10;  // ESC $ B
        if (b1 == 0x24 && b2 == 0x40) return 0x20;  // ESC $ @
        if (b1 == 0x28 && b2 == 0x4A) return 0x40;  // ESC ( J
        if (b1 == 0x28 && b2 == 0x42) return 0x80;  // ESC ( B
        return 0;
    }
    uint8_t flags = 0;
    if (b0 >= 0xA0 && b0 <= 0xDF)
        flags |= 0x01;  // Shift_JIS half-width katakana
    if (((b0 >= 0x81 && b0 <= 0x9F) || (b0 >= 0xE0 && b0 <= 0xFC)) &&
        b1 >= 0x40 && b1 <= 0xFC && b1 != 0x7F)
        flags |= 0x02;  // Shift_JIS two-byte character
    if (b0 == 0x8E && b1 >= 0xA0 && b1 <= 0xDF)
        flags |= 0x04;  // EUC-JP half-width katakana
    if (b0 >= 0xA1 && b0 <= 0xFE && b1 >= 0xA1 && b1 <= 0xFF)
        flags |= 0x08;  // EUC-JP two-byte character
    return flags;
}

void EscapeHTML(const std::string &source, std::string &result)
{
    result.clear();
    for (char c : source) {
        switch (c) {
        case '\n': result += "<BR>"; break;
        case '\r': break;
        case ' ': result += "&nbsp;"; break;
        case '&': result += "&amp;"; break;
        case '<': result += "&lt;"; break;
        case '>': result += "&gt;"; break;
        default: result += c; break;
        }
    }
}

void UnescapeHTML(std::string &text)
{
    static const struct {
        const char *pattern;
        char replacement;
    } kPasses[] = {
        {"<BR>", '\n'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&nbsp;", ' '},
    };
    for (const auto &pass : kPasses) {
        const size_t length = strlen(pass.pattern);
        // A replacement byte occurs in its pattern, if at all, only as its
        // first byte, so no new match can begin before the one replaced:
        // searching on from there finds what a search from the start would.
        size_t at = 0;
        while ((at = text.find(pass.pattern, at)) != std::string::npos)
            text.replace(at, length, 1, pass.replacement);
    }
}
