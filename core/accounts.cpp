// The per-request snapshot of the passwd and group databases.
#include "accounts.h"

#include <algorithm>
#include <cstring>
#include <grp.h>
#include <iterator>
#include <new>
#include <numeric>
#include <pwd.h>

std::vector<UserRecord, ArenaAllocator<UserRecord>> gUserList;
AccountMap<AccountText, UserRecord> gUserByName;
AccountMap<uint32_t, UserRecord> gUserByUid;
AccountMap<AccountText, GroupRecord> gGroupByName;
AccountMap<uint32_t, GroupRecord> gGroupByGid;

const char AccountText::kEmpty[5] = {};

AccountText::AccountText(std::string_view text)
{
    if (text.size() > UINT32_MAX)
        throw std::bad_alloc();
    const uint32_t length = static_cast<uint32_t>(text.size());
    char *copy = static_cast<char *>(ArenaAllocate(sizeof length + text.size() + 1, 4));
    memcpy(copy, &length, sizeof length);
    memcpy(copy + sizeof length, text.data(), text.size());
    copy[sizeof length + text.size()] = '\0';
    text_ = copy + sizeof length;
}

AccountText::AccountText(const char *text)
    : AccountText(text ? std::string_view(text) : std::string_view())
{
}

AccountText::AccountText(const std::string &text) : AccountText(std::string_view(text)) {}

size_t AccountText::size() const
{
    uint32_t length;
    memcpy(&length, text_ - sizeof length, sizeof length);
    return length;
}

// Fills an empty map from records, key by key in ascending order, so that
// each insertion goes to the end of the tree; of records with equal keys
// the last in the given order wins.
template <class Map, class Records, class KeyOf>
static void FillInKeyOrder(Map &map, const Records &records, KeyOf keyOf)
{
    std::vector<uint32_t, ArenaAllocator<uint32_t>> order(records.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return keyOf(records[a]) < keyOf(records[b]);
    });
    for (uint32_t index : order) {
        const auto &record = records[index];
        if (!map.empty() && !(std::prev(map.end())->first < keyOf(record)))
            std::prev(map.end())->second = record;
        else
            map.emplace_hint(map.end(), keyOf(record), record);
    }
}

static const AccountText &NameOf(const UserRecord &user) { return user.name; }
static uint32_t UidOf(const UserRecord &user) { return user.uid; }
static const AccountText &GroupNameOf(const GroupRecord &group) { return group.name; }
static uint32_t GidOf(const GroupRecord &group) { return group.gid; }

void LoadUserCache()
{
    gUserList.clear();
    gUserByName.clear();
    gUserByUid.clear();
    gUserList.reserve(1024);
    setpwent();
    while (struct passwd *pw = getpwent()) {
        UserRecord record;
        record.name = pw->pw_name;
        record.uid = pw->pw_uid;
        record.gid = pw->pw_gid;
        record.gecos = pw->pw_gecos;
        record.dir = pw->pw_dir;
        record.shell = pw->pw_shell;
        gUserList.push_back(record);
    }
    endpwent();
    // The maps share the list's texts.
    FillInKeyOrder(gUserByName, gUserList, NameOf);
    FillInKeyOrder(gUserByUid, gUserList, UidOf);
}

void LoadGroupCache()
{
    gGroupByName.clear();
    gGroupByGid.clear();
    std::vector<GroupRecord, ArenaAllocator<GroupRecord>> groups;
    groups.reserve(1024);
    setgrent();
    while (struct group *gr = getgrent()) {
        GroupRecord record;
        record.name = gr->gr_name;
        record.gid = gr->gr_gid;
        groups.push_back(record);
    }
    endgrent();
    FillInKeyOrder(gGroupByName, groups, GroupNameOf);
    FillInKeyOrder(gGroupByGid, groups, GidOf);
}
