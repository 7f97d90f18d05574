// The per-request snapshot of the passwd and group databases.
#include "accounts.h"

#include <algorithm>
#include <cstring>
#include <grp.h>
#include <iterator>
#include <new>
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
    char *copy = static_cast<char *>(ArenaAllocate(sizeof length + text.size() + 1, 1));
    memcpy(copy, &length, sizeof length);
    memcpy(copy + sizeof length, text.data(), text.size());
    copy[sizeof length + text.size()] = '\0';
    text_ = copy + sizeof length;
}

AccountText::AccountText(const char *text)
    : AccountText(std::string_view(text ? text : ""))
{
}

AccountText::AccountText(const std::string &text) : AccountText(std::string_view(text)) {}

// Sorting key of a record: the first eight bytes of its key as one
// number, so that most comparisons need not read the key itself.
struct SortEntry {
    uint64_t prefix;
    uint32_t index;
};

static uint64_t SortPrefix(uint32_t id)
{
    return id;
}

static uint64_t SortPrefix(std::string_view text)
{
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; i++)
        prefix = prefix << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
    return prefix;
}

static void PrefetchKey(uint32_t) {}

static void PrefetchKey(const AccountText &text)
{
    __builtin_prefetch(text.data() - 4);
}

using SortOrder = std::vector<SortEntry, ArenaAllocator<SortEntry>>;

// Sorts the indices of records by key; equal keys keep their order.
template <class Records, class KeyOf>
static void SortInKeyOrder(const Records &records, KeyOf keyOf, SortOrder &order)
{
    order.resize(records.size());
    for (size_t i = 0; i < records.size(); i++)
        order[i] = {SortPrefix(keyOf(records[i])), static_cast<uint32_t>(i)};
    std::sort(order.begin(), order.end(), [&](const SortEntry &a, const SortEntry &b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        const auto &keyA = keyOf(records[a.index]);
        const auto &keyB = keyOf(records[b.index]);
        if (keyA < keyB || keyB < keyA)
            return keyA < keyB;
        return a.index < b.index;
    });
}

// Fills an empty map from records, key by key in ascending order, so that
// each insertion goes to the end of the tree; of records with equal keys
// the last in the given order wins. order is room for the sort.
template <class Map, class Records, class KeyOf>
static void FillInKeyOrder(Map &map, const Records &records, KeyOf keyOf, SortOrder &order)
{
    SortInKeyOrder(records, keyOf, order);
    for (size_t i = 0; i < order.size(); i++) {
        // The records and their keys are read out of their order: fetch
        // them ahead.
        if (i + 16 < order.size())
            __builtin_prefetch(&records[order[i + 16].index]);
        if (i + 8 < order.size())
            PrefetchKey(keyOf(records[order[i + 8].index]));
        const auto &record = records[order[i].index];
        if (i > 0 && order[i].prefix == order[i - 1].prefix &&
            !(std::prev(map.end())->first < keyOf(record)))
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
    // Untouched room costs no memory: room for most databases at once.
    gUserList.reserve(size_t(1) << 17);
    setpwent();
    while (struct passwd *pw = getpwent()) {
        UserRecord record;
        record.name = pw->pw_name;
        record.uid = pw->pw_uid;
        record.gid = pw->pw_gid;
        record.gecos = pw->pw_gecos;
        record.dir = pw->pw_dir;
        // Most accounts share a few shells: the shell of the entry before
        // is not copied again.
        if (!gUserList.empty() && pw->pw_shell && gUserList.back().shell == pw->pw_shell)
            record.shell = gUserList.back().shell;
        else
            record.shell = pw->pw_shell;
        gUserList.push_back(record);
    }
    endpwent();
    // The maps share the list's texts.
    SortOrder order;
    FillInKeyOrder(gUserByName, gUserList, NameOf, order);
    FillInKeyOrder(gUserByUid, gUserList, UidOf, order);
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
    SortOrder order;
    FillInKeyOrder(gGroupByName, groups, GroupNameOf, order);
    FillInKeyOrder(gGroupByGid, groups, GidOf, order);
}

// The list in key order as std::stable_sort leaves it, sorting small
// entries instead of moving the records at every step.
template <class KeyOf>
static void StableSortUserList(KeyOf keyOf)
{
    SortOrder order;
    SortInKeyOrder(gUserList, keyOf, order);
    std::vector<UserRecord, ArenaAllocator<UserRecord>> sorted;
    sorted.reserve(gUserList.size());
    for (const SortEntry &entry : order)
        sorted.push_back(gUserList[entry.index]);
    gUserList.swap(sorted);
}

void SortUserListByName()
{
    StableSortUserList(NameOf);
}

void SortUserListByUid()
{
    StableSortUserList(UidOf);
}
