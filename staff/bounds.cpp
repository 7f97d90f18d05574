// The protection bounds: IDs at or below them belong to the system, and
// so do the overflow IDs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cgi.h"
#include "staff.h"

// nobody and nogroup: what unmapped IDs read as.
static const uint32_t kOverflowId = 65534;

uint32_t ReadUidBound()
{
    return static_cast<uint32_t>(ReadDecimal(GetCGIValue("SYSTEMUID")));
}

uint32_t ReadGidBound()
{
    return static_cast<uint32_t>(ReadDecimal(GetCGIValue("SYSTEMGID")));
}

bool IsProtectedUid(uint32_t uid, uint32_t bound)
{
    return uid <= bound || uid == kOverflowId;
}

bool IsProtectedGid(uint32_t gid, uint32_t bound)
{
    return gid <= bound || gid == kOverflowId;
}

bool ReadsAsGroupId(const std::string &value, uint32_t &gid)
{
    // The account commands' reading: strtoll over the whole text, in range.
    const char *text = value.c_str();
    if (*text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || number < 0 || number > UINT32_MAX)
        return false;
    gid = static_cast<uint32_t>(number);
    return true;
}

bool FindGroupId(const std::string &value, uint32_t &gid)
{
    if (ReadsAsGroupId(value, gid))
        return IsFound(LookUpGid(gid));
    return IsFound(LookUpGroup(value, gid));
}

bool IsSelectableGroup(const std::string &value)
{
    uint32_t gid = 0;
    return FindGroupId(value, gid) && !IsProtectedGid(gid, ReadGidBound());
}

bool IsOfferedGroup(const GroupRecord &group, uint32_t bound)
{
    uint32_t gid = group.gid;
    if (ReadsAsGroupId(std::string(Text(group.name)), gid) && gid != group.gid)
        return false;
    return !IsProtectedGid(group.gid, bound);
}

std::string ProtectedIdMessage(const char *item, uint32_t id, uint32_t bound,
                               const char *refusal)
{
    char message[256];
    if (id == kOverflowId)
        snprintf(message, sizeof message, "%s(%u)は予約されたＩＤです。%s", item, id, refusal);
    else
        snprintf(message, sizeof message, "%s(%u)がシステムＩＤ(%u)以下です。%s", item, id,
                 bound, refusal);
    return message;
}

uint32_t ReadAccountId(const std::string &text, const char *item, const char *refusal)
{
    // Decimal digits only, as the account commands read them: 0012 is 12.
    // 4294967295 is the ID that stands for none.
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const size_t first = text.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "0" : text.substr(first);
    if (!digits || significant.size() > 10 ||
        (significant.size() == 10 && significant > "4294967294"))
        RaiseMessage(std::string(item) + "(" + text +
                     ")は、4294967294までの数を10進の数字だけで書いてください。" + refusal);
    return static_cast<uint32_t>(strtoull(significant.c_str(), nullptr, 10));
}
