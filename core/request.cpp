// Request intake: reads the CGI request and fills gCGIData.
#include "cgi.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

// gCGIData holds the request's pairs and the stored values, gRequestData keeps the raw request
// text for the error page, and gErrorMessage holds the text for RaiseMessage.
CGIData gCGIData;
std::string gRequestData;
std::string gErrorMessage;

// strtol returns a long, which can be wider than 32 bits, so 5000000000 becomes INT32_MAX.
static int32_t ClampToInt32(long value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t ReadDecimal(const std::string &text)
{
    // Text with no leading digits gives 0, and anything after the digits is ignored.
    return ClampToInt32(strtol(text.c_str(), nullptr, 10));
}

std::string ReadPostData()
{
    const char *length = getenv("CONTENT_LENGTH");
    if (length == nullptr)
        throw ErrorCode::NoRequestData;
    // Base 0 accepts "0x10" as 16 and a leading 0 as octal.
    int32_t wanted = ClampToInt32(strtol(length, nullptr, 0));
    // A length that is zero, negative, or above kMaxRequestBody is treated as no request.
    if (wanted <= 0 || static_cast<size_t>(wanted) > kMaxRequestBody)
        throw ErrorCode::NoRequestData;

    // The body grows with the bytes that arrive, never sized in advance
    // from what the caller announced; one cut short is no request.
    const size_t size = static_cast<size_t>(wanted);
    std::string body;
    char piece[65536];
    try {
        while (body.size() < size) {
            const size_t want = std::min(sizeof piece, size - body.size());
            // Each read asks for at most the bytes still missing. The loop stops at end of input
            // or on an error, and EINTR is retried.
            ssize_t n = read(STDIN_FILENO, piece, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            body.append(piece, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc &) {
        // Running out of memory while the body grows is treated the same as a short body.
        throw ErrorCode::NoRequestData;
    }
    if (body.size() != size)
        throw ErrorCode::NoRequestData;
    return body;
}

std::string ReadQueryString()
{
    const char *query = getenv("QUERY_STRING");
    if (query == nullptr)
        throw ErrorCode::NoRequestData;
    // An empty query string is served as the default command.
    if (*query == '\0')
        return "COMMAND=DEFAULT";
    return query;
}

std::string ReadCGIRequest()
{
    const char *method = getenv("REQUEST_METHOD");
    if (method == nullptr)
        throw ErrorCode::NotCgi;

    std::string raw;
    // A method that is neither POST nor GET leaves raw empty, but REQUEST_METHOD is still
    // recorded.
    if (strcmp(method, "POST") == 0)
        raw = ReadPostData();
    else if (strcmp(method, "GET") == 0)
        raw = ReadQueryString();

    // ParseCGIData skips these two names through IsReservedName, so the request's own pairs never
    // carry them.
    gCGIData.clear();
    const char *addr = getenv("REMOTE_ADDR");
    gCGIData["REMOTE_ADDR"] = addr ? addr : "";
    gCGIData["REQUEST_METHOD"] = method;
    return raw;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void URLDecode(std::string &text)
{
    size_t in = 0, out = 0;
    const size_t size = text.size();
    // Decodes in place: each step writes one byte for one or three read, so out never passes in.
    // "%41+b" becomes "A b", an escape that is not hex such as "%4G" is copied as it is, and a raw
    // NUL ends the text.
    while (in < size && text[in] != '\0') {
        char c = text[in];
        if (c == '%' && in + 2 < size &&
            HexValue(text[in + 1]) >= 0 && HexValue(text[in + 2]) >= 0) {
            text[out++] = static_cast<char>(HexValue(text[in + 1]) * 16 +
                                            HexValue(text[in + 2]));
            in += 3;
        } else {
            text[out++] = (c == '+') ? ' ' : c;
            in++;
        }
    }
    text.resize(out);
    // A decoded "%00" also ends the text, so "a%00b" becomes "a".
    size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
}

CGIPairRange::Iterator::Iterator(const std::string &text, size_t end)
    : text_(&text), end_(end)
{
    // Reads the first pair at once, so dereferencing begin() gives it.
    ReadPair();
}

// Reads the pair at start_ and finds where the next one starts; next_ is
// npos when this pair is the last.
void CGIPairRange::Iterator::ReadPair()
{
    const char *base = text_->data();
    auto find = [&](char c, size_t from) {
        const void *hit = memchr(base + from, c, end_ - from);
        return hit ? static_cast<size_t>(static_cast<const char *>(hit) - base)
                   : std::string::npos;
    };
    size_t eq = find('=', start_);
    // With no '=' left, the rest up to end_ is a name without a value and the last pair, so
    // "a=1&b" ends with name "b". An '&' before an '=' stays in the name: "a&b=2" gives name "a&b"
    // and value "2".
    if (eq == std::string::npos) {
        pair_.name.assign(base + start_, end_ - start_);
        pair_.value.clear();
        pair_.hasValue = false;
        URLDecode(pair_.name);
        next_ = std::string::npos;
        return;
    }
    size_t amp = find('&', eq + 1);
    size_t stop = amp == std::string::npos ? end_ : amp;
    pair_.name.assign(base + start_, eq - start_);
    pair_.value.assign(base + eq + 1, stop - eq - 1);
    pair_.hasValue = true;
    URLDecode(pair_.name);
    URLDecode(pair_.value);
    // A trailing '&' also ends the pairs, so "a=1&" yields one pair.
    next_ = (amp == std::string::npos || amp + 1 == end_) ? std::string::npos : amp + 1;
}

CGIPairRange::Iterator &CGIPairRange::Iterator::operator++()
{
    // After the last pair, nulling text_ marks the iterator as finished.
    if (next_ == std::string::npos) {
        text_ = nullptr;
        return *this;
    }
    start_ = next_;
    ReadPair();
    return *this;
}

CGIPairRange::Iterator CGIPairRange::begin() const
{
    // The text ends at its first NUL.
    const void *nul = memchr(raw_->data(), '\0', raw_->size());
    size_t end = nul ? static_cast<size_t>(static_cast<const char *>(nul) - raw_->data())
                     : raw_->size();
    // Empty text, or text that starts with NUL, yields no pairs.
    return end == 0 ? Iterator() : Iterator(*raw_, end);
}

CGIPairRange SplitCGIPairs(const std::string &raw)
{
    return CGIPairRange(raw);
}

bool IsReservedName(const std::string &name)
{
    return IsConfigKey(name) || name == "REQUEST_METHOD" || name == "REMOTE_ADDR";
}

// Replaces everything: the map's entries become the stored values, and all request pairs are
// dropped.
CGIData &CGIData::operator=(const Map &values)
{
    clear();
    stored_.insert(values.begin(), values.end());
    return *this;
}

void CGIData::clear()
{
    stored_.clear();
    texts_.clear();
    pairs_.clear();
}

// The sizes asked for are added to what is already held.
void CGIData::ReservePairs(size_t pairs, size_t bytes)
{
    pairs_.reserve(pairs_.size() + pairs);
    texts_.reserve(texts_.size() + bytes);
}

// texts_ holds each pair's name and value back to back, and pairs_ records where each name and
// each value starts. A value ends where the next name starts. For ("a","1") then ("bc","") texts_
// is "a1bc" and pairs_ is {0,1},{2,4}.
void CGIData::AddPair(std::string_view name, std::string_view value)
{
    // A body is at most kMaxRequestBody bytes: its offsets fit.
    if (texts_.size() + name.size() + value.size() > UINT32_MAX)
        throw std::bad_alloc();
    // Erasing a stored value of the same name lets the new pair be what Find returns.
    if (!stored_.empty()) {
        auto it = stored_.find(name);
        if (it != stored_.end())
            stored_.erase(it);
    }
    const uint32_t at = static_cast<uint32_t>(texts_.size());
    pairs_.push_back({at, static_cast<uint32_t>(at + name.size())});
    texts_.append(name);
    texts_.append(value);
}

std::string_view CGIData::PairName(size_t i) const
{
    return std::string_view(texts_).substr(pairs_[i].name, pairs_[i].value - pairs_[i].name);
}

std::string_view CGIData::PairValue(size_t i) const
{
    const size_t end = i + 1 < pairs_.size() ? pairs_[i + 1].name : texts_.size();
    return std::string_view(texts_).substr(pairs_[i].value, end - pairs_[i].value);
}

bool CGIData::Find(std::string_view name, std::string &value) const
{
    auto it = stored_.find(name);
    if (it != stored_.end()) {
        value = it->second;
        return true;
    }
    // Searches from the last pair backwards, so for "a=1&a=2" the value found is "2".
    for (size_t i = pairs_.size(); i-- > 0;) {
        if (PairName(i) == name) {
            value = PairValue(i);
            return true;
        }
    }
    return false;
}

bool CGIData::Has(std::string_view name) const
{
    if (stored_.count(name) != 0)
        return true;
    for (size_t i = pairs_.size(); i-- > 0;)
        if (PairName(i) == name)
            return true;
    return false;
}

CGIData::Map CGIData::Merged() const
{
    Map merged;
    // Later pairs overwrite earlier ones, and stored values overwrite pairs, matching the order
    // Find uses.
    for (size_t i = 0; i < pairs_.size(); i++)
        merged[std::string(PairName(i))] = PairValue(i);
    for (const auto &value : stored_)
        merged[value.first] = value.second;
    return merged;
}

void ParseCGIData(const std::string &raw)
{
    // Room for every pair at once: no copy of what is held while it grows.
    const size_t end = std::min(raw.find('\0'), raw.size());
    // The count of '&' plus one bounds the number of pairs. The bytes before the first NUL bound
    // the decoded text, since decoding only shrinks it and '=' and '&' are dropped.
    gCGIData.ReservePairs(static_cast<size_t>(std::count(raw.begin(), raw.begin() + end, '&')) + 1,
                          end);
    for (const CGIPair &pair : SplitCGIPairs(raw))
        if (!IsReservedName(pair.name))
            gCGIData.AddPair(pair.name, pair.value);
}

std::string GetCGIValue(const std::string &name)
{
    // A missing name gives an empty value; HasCGIValue tells a missing name apart from an empty
    // value.
    std::string value;
    gCGIData.Find(name, value);
    return value;
}

bool HasCGIValue(const std::string &name)
{
    return gCGIData.Has(name);
}
