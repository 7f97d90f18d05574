// The per-request snapshot of the passwd and group databases.
#include "accounts.h"

#include <algorithm>
#include <cstring>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <sys/mman.h>

// All of the caches' memory: texts, records and keys. The program loads
// once and ends; a second load leaves the texts of the first in the pool.
static std::pmr::monotonic_buffer_resource *CachePool()
{
    static std::pmr::monotonic_buffer_resource *pool = [] {
        // Address space only: the kernel backs the pages that are touched.
        const size_t size = size_t(64) << 20;
        void *region = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region == MAP_FAILED)
            return new std::pmr::monotonic_buffer_resource();
        // Huge pages: the user list at 100,000 accounts took 173 ms and
        // 254 page faults against 220 ms and 3,100 faults without them
        // (peak 18.1 MiB against 15.4); at 1,000 accounts they cost
        // 10.1 MiB resident against 4.3.
        madvise(region, size, MADV_HUGEPAGE);
        return new std::pmr::monotonic_buffer_resource(region, size);
    }();
    return pool;
}

// The texts of users and groups, in the order they were read.
static std::pmr::string gTexts(CachePool());
std::pmr::vector<UserRecord> gUserList(CachePool());
std::pmr::vector<GroupRecord> gGroupList(CachePool());
std::pmr::vector<NameKey> gUserByName(CachePool());
std::pmr::vector<IdKey> gUserByUid(CachePool());
std::pmr::vector<NameKey> gGroupByName(CachePool());
std::pmr::vector<IdKey> gGroupByGid(CachePool());

static const UserRecord kNoUser;
static const GroupRecord kNoGroup;

std::string_view Text(TextRef text)
{
    return std::string_view(gTexts.data() + text.offset, text.size);
}

TextRef AddText(std::string_view text)
{
    if (text.size() > UINT32_MAX - gTexts.size())
        throw std::bad_alloc();
    const TextRef added = {static_cast<uint32_t>(gTexts.size()),
                           static_cast<uint32_t>(text.size())};
    gTexts.append(text);
    return added;
}

static TextRef AddText(const char *text)
{
    return AddText(std::string_view(text ? text : ""));
}

static UserRecord CopyUser(const struct passwd &pw, const UserRecord *before)
{
    UserRecord record;
    record.name = AddText(pw.pw_name);
    record.uid = pw.pw_uid;
    record.gid = pw.pw_gid;
    record.gecos = AddText(pw.pw_gecos);
    record.dir = AddText(pw.pw_dir);
    // Most accounts share a few shells: the shell of the entry before is
    // not copied again.
    if (before && pw.pw_shell && Text(before->shell) == pw.pw_shell)
        record.shell = before->shell;
    else
        record.shell = AddText(pw.pw_shell);
    return record;
}

// The first eight bytes of a name as one number, zero-padded: names
// order as their prefixes do where those differ (a name has no NUL).
static uint64_t NamePrefix(std::string_view name)
{
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; i++)
        prefix = prefix << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
    return prefix;
}

// Keys of every record, sorted by key; equal keys keep the records'
// order.
template <class Record>
static void SortNameKeys(std::pmr::vector<NameKey> &keys, const std::pmr::vector<Record> &records)
{
    keys.resize(records.size());
    for (size_t i = 0; i < records.size(); i++)
        keys[i] = {NamePrefix(Text(records[i].name)), static_cast<uint32_t>(i)};
    std::sort(keys.begin(), keys.end(), [&](const NameKey &a, const NameKey &b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        const std::string_view nameA = Text(records[a.index].name);
        const std::string_view nameB = Text(records[b.index].name);
        if (nameA != nameB)
            return nameA < nameB;
        return a.index < b.index;
    });
}

template <class Record, class IdOf>
static void SortIdKeys(std::pmr::vector<IdKey> &keys, const std::pmr::vector<Record> &records,
                       IdOf idOf)
{
    keys.resize(records.size());
    for (size_t i = 0; i < records.size(); i++)
        keys[i] = {idOf(records[i]), static_cast<uint32_t>(i)};
    std::sort(keys.begin(), keys.end(), [](const IdKey &a, const IdKey &b) {
        return a.id != b.id ? a.id < b.id : a.index < b.index;
    });
}

// Of each run of equal keys, keeps the last.
template <class Key, class Same>
static void KeepLastOfEqualKeys(std::pmr::vector<Key> &keys, Same same)
{
    size_t kept = 0;
    for (size_t i = 0; i < keys.size(); i++)
        if (i + 1 == keys.size() || !same(keys[i], keys[i + 1]))
            keys[kept++] = keys[i];
    keys.resize(kept);
}

template <class Record>
static void FillNameKeys(std::pmr::vector<NameKey> &keys, const std::pmr::vector<Record> &records)
{
    SortNameKeys(keys, records);
    KeepLastOfEqualKeys(keys, [&](const NameKey &a, const NameKey &b) {
        return a.prefix == b.prefix &&
               Text(records[a.index].name) == Text(records[b.index].name);
    });
}

template <class Record, class IdOf>
static void FillIdKeys(std::pmr::vector<IdKey> &keys, const std::pmr::vector<Record> &records,
                       IdOf idOf)
{
    SortIdKeys(keys, records, idOf);
    KeepLastOfEqualKeys(keys, [](const IdKey &a, const IdKey &b) { return a.id == b.id; });
}

template <class Record>
static const Record *FindName(const std::pmr::vector<NameKey> &keys,
                              const std::pmr::vector<Record> &records, std::string_view name)
{
    const uint64_t prefix = NamePrefix(name);
    auto it = std::lower_bound(keys.begin(), keys.end(), name,
                               [&](const NameKey &key, std::string_view wanted) {
                                   if (key.prefix != prefix)
                                       return key.prefix < prefix;
                                   return Text(records[key.index].name) < wanted;
                               });
    if (it == keys.end() || Text(records[it->index].name) != name)
        return nullptr;
    return &records[it->index];
}

template <class Record>
static const Record *FindId(const std::pmr::vector<IdKey> &keys,
                            const std::pmr::vector<Record> &records, uint32_t id)
{
    auto it = std::lower_bound(keys.begin(), keys.end(), id,
                               [](const IdKey &key, uint32_t wanted) { return key.id < wanted; });
    if (it == keys.end() || it->id != id)
        return nullptr;
    return &records[it->index];
}

const UserRecord &UserByName(std::string_view name)
{
    const UserRecord *user = FindName(gUserByName, gUserList, name);
    return user ? *user : kNoUser;
}

const UserRecord &UserByUid(uint32_t uid)
{
    const UserRecord *user = FindId(gUserByUid, gUserList, uid);
    return user ? *user : kNoUser;
}

const GroupRecord &GroupByName(std::string_view name)
{
    const GroupRecord *group = FindName(gGroupByName, gGroupList, name);
    return group ? *group : kNoGroup;
}

const GroupRecord &GroupByGid(uint32_t gid)
{
    const GroupRecord *group = FindId(gGroupByGid, gGroupList, gid);
    return group ? *group : kNoGroup;
}

bool HasUserName(std::string_view name)
{
    return FindName(gUserByName, gUserList, name) != nullptr;
}

bool HasUserUid(uint32_t uid)
{
    return FindId(gUserByUid, gUserList, uid) != nullptr;
}

bool HasGroupName(std::string_view name)
{
    return FindName(gGroupByName, gGroupList, name) != nullptr;
}

bool HasGroupGid(uint32_t gid)
{
    return FindId(gGroupByGid, gGroupList, gid) != nullptr;
}

static uint32_t UidOf(const UserRecord &user) { return user.uid; }
template <class Vector> static void Release(Vector &vector)
{
    Vector(CachePool()).swap(vector);
}

void ReleaseCaches()
{
    Release(gTexts);
    Release(gUserList);
    Release(gGroupList);
    Release(gUserByName);
    Release(gUserByUid);
    Release(gGroupByName);
    Release(gGroupByGid);
    CachePool()->release();
}

static uint32_t GidOf(const GroupRecord &group) { return group.gid; }

void LoadUserCache()
{
    gUserList.clear();
    gUserByName.clear();
    gUserByUid.clear();
    // Room for about 200,000 accounts without copies on growth, in whole huge
    // pages; room that is not touched takes no memory but the huge page
    // it starts in. Cut the peak at 100,000 accounts from 22.1 MiB
    // (room of 131,072 records) to 18.1.
    gTexts.reserve(size_t(16) << 20);
    gUserList.reserve((size_t(8) << 20) / sizeof(UserRecord));
    setpwent();
    while (struct passwd *pw = getpwent())
        gUserList.push_back(CopyUser(*pw, gUserList.empty() ? nullptr : &gUserList.back()));
    endpwent();
    IndexUserCache();
}

void IndexUserCache()
{
    FillNameKeys(gUserByName, gUserList);
    FillIdKeys(gUserByUid, gUserList, UidOf);
}

void LoadGroupCache()
{
    gGroupList.clear();
    gGroupByName.clear();
    gGroupByGid.clear();
    setgrent();
    while (struct group *gr = getgrent())
        gGroupList.push_back({AddText(gr->gr_name), gr->gr_gid});
    endgrent();
    IndexGroupCache();
}

void IndexGroupCache()
{
    FillNameKeys(gGroupByName, gGroupList);
    FillIdKeys(gGroupByGid, gGroupList, GidOf);
}

// Puts gUserList into the order of keys (one per record, sorted) in
// place and points the user keys at the records' new places.
template <class Key>
static void ReorderUserList(const std::pmr::vector<Key> &order)
{
    std::pmr::vector<uint32_t> place(order.size(), CachePool());  // new index of each record
    for (size_t i = 0; i < order.size(); i++)
        place[order[i].index] = static_cast<uint32_t>(i);
    // order may be one of the keys: it is not read from here on.
    for (NameKey &key : gUserByName)
        key.index = place[key.index];
    for (IdKey &key : gUserByUid)
        key.index = place[key.index];
    for (uint32_t i = 0; i < place.size(); i++)
        while (place[i] != i) {
            const uint32_t to = place[i];
            std::swap(gUserList[i], gUserList[to]);
            std::swap(place[i], place[to]);
        }
}

// Without repeated keys, the key vector is already the order of the list.
void SortUserListByName()
{
    if (gUserByName.size() == gUserList.size())
        return ReorderUserList(gUserByName);
    std::pmr::vector<NameKey> order(CachePool());
    SortNameKeys(order, gUserList);
    ReorderUserList(order);
}

void SortUserListByUid()
{
    if (gUserByUid.size() == gUserList.size())
        return ReorderUserList(gUserByUid);
    std::pmr::vector<IdKey> order(CachePool());
    SortIdKeys(order, gUserList, UidOf);
    ReorderUserList(order);
}

void KeepOnlyUser(const struct passwd &pw)
{
    gUserList.clear();
    gUserByName.clear();
    gUserByUid.clear();
    gUserList.push_back(CopyUser(pw, nullptr));
    gUserByName.push_back({NamePrefix(Text(gUserList[0].name)), 0});
}
