// Helpers shared by the fuzz targets: form text encoding (the core's),
// an independent decoder, and a plain splitter to check the core against.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgi.h"

#define FUZZ_CHECK(cond)                                                   \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,         \
                    __LINE__, #cond);                                      \
            abort();                                                       \
        }                                                                  \
    } while (0)

// The core's URLEncode; it reads up to the first NUL, and neither a text
// the fuzz targets encode nor a decoded name or value holds one.
inline std::string EncodeFormText(const std::string &text)
{
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    std::string out;
    URLEncode(text.c_str(), out);
    return out;
}

inline int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%XX" and "+"; a malformed escape stays as it is; the result
// ends at its first NUL byte, whether raw or decoded.
inline std::string DecodeFormText(const std::string &raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size() && raw[i] != '\0'; i++) {
        if (raw[i] == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 &&
            HexDigit(raw[i + 2]) >= 0) {
            char c = static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
            if (c == '\0')
                break;
            out += c;
            i += 2;
        } else {
            out += raw[i] == '+' ? ' ' : raw[i];
        }
    }
    return out;
}

// The raw text cut into pairs: a name runs to the next "=", a value to the
// next "&"; then each piece is decoded on its own.
inline std::vector<CGIPair> SplitPlainly(const std::string &raw)
{
    std::vector<CGIPair> pairs;
    std::string text = raw.substr(0, raw.find('\0'));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eq = text.find('=', pos);
        if (eq == std::string::npos) {
            pairs.push_back({DecodeFormText(text.substr(pos)), "", false});
            break;
        }
        size_t amp = text.find('&', eq + 1);
        if (amp == std::string::npos)
            amp = text.size();
        pairs.push_back({DecodeFormText(text.substr(pos, eq - pos)),
                         DecodeFormText(text.substr(eq + 1, amp - eq - 1)), true});
        pos = amp + 1;
    }
    return pairs;
}

inline bool SamePairs(const std::vector<CGIPair> &a, const std::vector<CGIPair> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].name != b[i].name || a[i].value != b[i].value ||
            a[i].hasValue != b[i].hasValue)
            return false;
    return true;
}

// Joins pairs into the request text a browser would send for them.
inline std::string EncodePairs(const std::vector<CGIPair> &pairs)
{
    std::string out;
    for (size_t i = 0; i < pairs.size(); i++) {
        if (i > 0)
            out += '&';
        out += EncodeFormText(pairs[i].name);
        if (pairs[i].hasValue)
            out += '=' + EncodeFormText(pairs[i].value);
    }
    return out;
}
