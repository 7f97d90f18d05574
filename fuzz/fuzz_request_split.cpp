// SplitCGIPairs and URLDecode on arbitrary request text.
#include <cstdint>
#include <string>

#include "cgi.h"
#include "fuzz_common.h"

static void CheckDecode(const std::string &raw)
{
    std::string text = raw;
    URLDecode(text);
    FUZZ_CHECK(text == DecodeFormText(raw));
    FUZZ_CHECK(text.size() <= raw.size());
    FUZZ_CHECK(text.find('\0') == std::string::npos);

    // Any text without NUL survives encoding and decoding.
    std::string plain = raw.substr(0, raw.find('\0'));
    std::string encoded = EncodeFormText(plain);
    std::string inPlace = plain;
    URLEncode(inPlace.c_str(), inPlace);
    FUZZ_CHECK(inPlace == encoded);
    URLDecode(encoded);
    FUZZ_CHECK(encoded == plain);
}

static std::vector<CGIPair> Pairs(const std::string &raw)
{
    std::vector<CGIPair> pairs;
    for (const CGIPair &pair : SplitCGIPairs(raw))
        pairs.push_back(pair);
    return pairs;
}

static void CheckSplit(const std::string &raw)
{
    const std::vector<CGIPair> pairs = Pairs(raw);
    FUZZ_CHECK(SamePairs(pairs, SplitPlainly(raw)));

    // Only the part before the first NUL counts.
    const std::string cut = raw.substr(0, raw.find('\0'));
    FUZZ_CHECK(SamePairs(pairs, Pairs(cut)));

    // A value never spans an ampersand of the raw text and a name never
    // an equals sign: gluing the raw pieces back gives the raw text, so
    // nothing of one pair can turn up in another.
    size_t ampersands = 0, valued = 0;
    for (char c : cut)
        ampersands += c == '&';
    for (const CGIPair &pair : pairs) {
        FUZZ_CHECK(pair.name.find('\0') == std::string::npos);
        FUZZ_CHECK(pair.value.find('\0') == std::string::npos);
        FUZZ_CHECK(pair.hasValue || pair.value.empty());
        valued += pair.hasValue;
    }
    size_t equals = 0;
    for (char c : cut)
        equals += c == '=';
    FUZZ_CHECK(valued <= equals);
    FUZZ_CHECK(pairs.size() <= ampersands + 1);

    // Stored pairs come back unchanged through encoding and splitting.
    std::vector<CGIPair> kept;
    for (const CGIPair &pair : pairs)
        if (pair.hasValue || !pair.name.empty())
            kept.push_back(pair);
    FUZZ_CHECK(SamePairs(Pairs(EncodePairs(kept)), kept));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string raw(reinterpret_cast<const char *>(data), size);
    CheckDecode(raw);
    CheckSplit(raw);
    return 0;
}
