// EscapeHtmlValue: none of the five characters survives raw, and undoing
// the five references gives the input back.
#include <cstdint>
#include <string>

#include "cgi.h"
#include "fuzz_common.h"

static const char *const kReferences[][2] = {
    {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string escaped = EscapeHtmlValue(text);

    // Read the output left to right: each "&" must open one of the five
    // references, and no other special character may appear.
    std::string undone;
    for (size_t i = 0; i < escaped.size();) {
        char c = escaped[i];
        FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'');
        if (c != '&') {
            undone += c;
            i++;
            continue;
        }
        bool matched = false;
        for (const auto &ref : kReferences) {
            std::string entity = ref[0];
            if (escaped.compare(i, entity.size(), entity) == 0) {
                undone += ref[1];
                i += entity.size();
                matched = true;
                break;
            }
        }
        FUZZ_CHECK(matched);
    }
    FUZZ_CHECK(undone == text);

    // Escaping an escaped text escapes only its ampersands again.
    size_t ampersands = 0;
    for (char c : escaped)
        ampersands += c == '&';
    FUZZ_CHECK(EscapeHtmlValue(escaped).size() == escaped.size() + 4 * ampersands);
    return 0;
}
