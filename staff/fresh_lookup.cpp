// Fresh lookups in the account databases, past the caches of start-up:
// what decides a change is read under its turn.
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <vector>

#include "cgi.h"
#include "staff.h"

// Calls lookup(entry, buffer, size, &found) with a buffer grown as it
// asks; found is the entry or null.
template <typename Entry, typename Lookup>
static Fresh LookUp(Lookup lookup, Entry &entry)
{
    // found stays null unless the lookup reports an entry, and that is what tells Found apart from
    // the two other outcomes below.
    Entry *found = nullptr;
    std::vector<char> buffer(16384);
    int error;
    // ERANGE means the buffer can't hold the entry's texts, so the size doubles: 16384, 32768, and
    // so on. Retrying stops once the size reaches 1u << 24 (16777216). A last ERANGE at that size
    // then falls through to Failed.
    while ((error = lookup(&entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 24))
        buffer.resize(buffer.size() * 2);
    if (found != nullptr)
        return Fresh::Found;
    // An error of 0 with no entry, or ENOENT, means the name or ID is absent. Any other error
    // code, including ERANGE at the cap, gives Failed.
    return error == 0 || error == ENOENT ? Fresh::Missing : Fresh::Failed;
}

Fresh LookUpUser(const std::string &name, uint32_t &uid, uint32_t &gid)
{
    struct passwd entry = {};
    // uid and gid are written only on Found; on Missing or Failed the caller's variables keep
    // whatever they held.
    const Fresh result = LookUp(
        [&](struct passwd *e, char *b, size_t n, struct passwd **f) {
            return getpwnam_r(name.c_str(), e, b, n, f);
        },
        entry);
    if (result == Fresh::Found) {
        uid = entry.pw_uid;
        gid = entry.pw_gid;
    }
    return result;
}

Fresh LookUpUserHome(const std::string &name, uint32_t &uid, std::string &home)
{
    struct passwd entry = {};
    // The entry's texts live in the lookup's buffer: copied inside.
    const Fresh result = LookUp(
        [&](struct passwd *e, char *b, size_t n, struct passwd **f) {
            const int error = getpwnam_r(name.c_str(), e, b, n, f);
            // home is set only when an entry was found, so an ERANGE retry or a miss leaves it
            // unchanged; a null pw_dir becomes an empty string.
            if (*f != nullptr)
                home = e->pw_dir ? e->pw_dir : "";
            return error;
        },
        entry);
    if (result == Fresh::Found)
        uid = entry.pw_uid;
    return result;
}

Fresh LookUpUid(uint32_t uid)
{
    struct passwd entry = {};
    // The entry is thrown away: only whether the ID exists is reported.
    return LookUp(
        [&](struct passwd *e, char *b, size_t n, struct passwd **f) {
            return getpwuid_r(uid, e, b, n, f);
        },
        entry);
}

Fresh LookUpGroup(const std::string &name, uint32_t &gid)
{
    struct group entry = {};
    const Fresh result = LookUp(
        [&](struct group *e, char *b, size_t n, struct group **f) {
            return getgrnam_r(name.c_str(), e, b, n, f);
        },
        entry);
    if (result == Fresh::Found)
        gid = entry.gr_gid;
    return result;
}

Fresh LookUpGid(uint32_t gid)
{
    struct group entry = {};
    return LookUp(
        [&](struct group *e, char *b, size_t n, struct group **f) {
            return getgrgid_r(gid, e, b, n, f);
        },
        entry);
}

// Only Missing counts as gone. A Failed read returns false, so the deletion loop does not report
// an unreadable database as a removal.
bool IsUserGone(const std::string &name)
{
    uint32_t uid, gid;
    return LookUpUser(name, uid, gid) == Fresh::Missing;
}

bool IsGroupGone(const std::string &name)
{
    uint32_t gid;
    return LookUpGroup(name, gid) == Fresh::Missing;
}

bool IsFound(Fresh result)
{
    // A Failed read goes to RaiseMessage rather than being folded into false, so callers never
    // take an unreadable database for an unused name or ID.
    if (result == Fresh::Failed)
        RaiseMessage("アカウントのデータベースを読めませんでした。何も変更していません。");
    return result == Fresh::Found;
}
