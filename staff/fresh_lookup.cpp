// Fresh lookups in the account databases, past the caches of start-up.
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <vector>

#include "staff.h"

template <typename Entry>
using LookupByName = int (*)(const char *, Entry *, char *, size_t, Entry **);

// A failed lookup counts as the entry still being there.
template <typename Entry>
static bool IsEntryGone(LookupByName<Entry> lookup, const std::string &name)
{
    Entry entry;
    Entry *found = nullptr;
    std::vector<char> buffer(16384);
    int error;
    while ((error = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (1u << 24))
        buffer.resize(buffer.size() * 2);
    return found == nullptr && (error == 0 || error == ENOENT);
}

bool IsUserGone(const std::string &name)
{
    return IsEntryGone<struct passwd>(getpwnam_r, name);
}

bool IsGroupGone(const std::string &name)
{
    return IsEntryGone<struct group>(getgrnam_r, name);
}
