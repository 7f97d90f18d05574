// Accounts staff may not change or delete: those of the system by their
// IDs, and every member of a group of the system, which grants what the
// group may (sudo, shadow, disk).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <grp.h>
#include <sys/auxv.h>
#include <unordered_set>

#include "cgi.h"
#include "staff.h"

std::string GshadowPath()
{
    // Where the group database is nss_wrapper's file (a run that is not
    // set-user-ID, whose caller chose the databases already), its
    // gshadow is the one beside it.
    const char *group = getenv("NSS_WRAPPER_GROUP");
    if (getauxval(AT_SECURE) == 0 && group != nullptr &&
        dlsym(RTLD_DEFAULT, "nss_wrapper_enabled") != nullptr) {
        std::string path = group;
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos)
            return path.substr(0, slash + 1) + "gshadow";
    }
    return "/etc/gshadow";
}

// Calls each(group, admins and members) for every line of gshadow. False
// when the file exists but can't be read.
template <typename Each>
static bool ReadGshadow(Each each)
{
    FILE *file = fopen(GshadowPath().c_str(), "re");
    if (file == nullptr)
        return errno == ENOENT;
    char *buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&buffer, &capacity, file)) >= 0) {
        std::string line(buffer, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        // name:password:admins:members
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string people = line.substr(second + 1);
        std::replace(people.begin(), people.end(), ':', ',');
        each(line.substr(0, first), people);
    }
    const bool failed = ferror(file) != 0;
    free(buffer);
    fclose(file);
    return !failed;
}

// Calls found(name) for each name of a comma-separated list.
template <typename Found>
static void ForEachName(const std::string &list, Found found)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            found(list.substr(start, end - start));
        start = end + 1;
    }
}

// The group of the system that gshadow lists name in (as member or
// administrator), read afresh; empty when none. False when gshadow
// can't be read.
static bool FindGshadowGroup(const std::string &name, uint32_t bound, std::string &group)
{
    return ReadGshadow([&](const std::string &groupName, const std::string &people) {
        if (!group.empty())
            return;
        bool listed = false;
        ForEachName(people, [&](const std::string &person) { listed |= person == name; });
        uint32_t gid = 0;
        if (listed && LookUpGroup(groupName, gid) == Fresh::Found && IsProtectedGid(gid, bound))
            group = groupName;
    });
}

bool FindProtectedGroupOf(const std::string &name, std::string &group)
{
    group.clear();
    const uint32_t bound = ReadGidBound();
    // What su and login grant, from every source of the name service:
    // an ID no group has as the first, which getgrouplist puts first.
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (getgrouplist(name.c_str(), static_cast<gid_t>(-1), groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()) || count > (1 << 20))
            return false;
        groups.resize(static_cast<size_t>(count));
    }
    for (int i = 1; i < count; i++) {
        const gid_t gid = groups[static_cast<size_t>(i)];
        if (IsProtectedGid(gid, bound)) {
            group = Text(GroupByGid(gid).name);
            if (group.empty())
                group = std::to_string(gid);
            return true;
        }
    }
    return FindGshadowGroup(name, bound, group);
}

bool IsProtectedAccount(const std::string &name, uint32_t uid, uint32_t gid)
{
    if (IsProtectedUid(uid, ReadUidBound()) || IsProtectedGid(gid, ReadGidBound()))
        return true;
    std::string group;
    // A membership that can't be read counts as one.
    return !FindProtectedGroupOf(name, group) || !group.empty();
}

// The names that the group database and gshadow list in the groups of
// the system, read once for the list pages; every account counts as
// listed when they can't be read.
struct ProtectedMembers {
    std::unordered_set<std::string> names;
    uint32_t gidBound = 0;
    bool unknown = false;
};

static const ProtectedMembers &ReadProtectedMembers()
{
    static ProtectedMembers *members = nullptr;
    if (members != nullptr)
        return *members;
    members = new ProtectedMembers;
    members->gidBound = ReadGidBound();
    std::unordered_set<std::string> groups;
    setgrent();
    while (struct group *gr = getgrent()) {
        if (!IsProtectedGid(gr->gr_gid, members->gidBound))
            continue;
        groups.insert(gr->gr_name);
        for (char **member = gr->gr_mem; member != nullptr && *member != nullptr; member++)
            members->names.insert(*member);
    }
    endgrent();
    members->unknown = !ReadGshadow([&](const std::string &group, const std::string &people) {
        if (groups.count(group) != 0)
            ForEachName(people, [&](const std::string &name) { members->names.insert(name); });
    });
    return *members;
}

bool IsProtectedListedUser(const UserRecord &user, uint32_t uidBound)
{
    if (IsProtectedUid(user.uid, uidBound))
        return true;
    const ProtectedMembers &members = ReadProtectedMembers();
    return members.unknown || IsProtectedGid(user.gid, members.gidBound) ||
           members.names.count(std::string(Text(user.name))) != 0;
}
