// The per-request snapshot of the passwd and group databases.
#include "accounts.h"

#include <algorithm>
#include <cstring>
#include <endian.h>
#include <iterator>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <sys/mman.h>

// The caches' memory: one region of address space, in rooms that are
// each a whole number of huge pages. Texts, user records and group records
// have a room each, reserved once at its full size, so that no vector
// grows inside the region; keys and the sorts' scratch share the last
// room, each allocated once at its final size. The kernel backs only
// the pages that are touched. Past the end of a room, memory comes from
// the heap. The program loads once and ends; a second load leaves the
// texts of the first in their room.
static const size_t kHugePage = size_t(2) << 20;
// Room for this many users and as many groups.
static const size_t kAccounts = size_t(4) << 20;
static const size_t kTextBytesPerAccount = 128;  // a user's and a group's texts
// Name and ID keys of users and groups, a sort's order and new places.
static const size_t kKeyBytesPerAccount = 2 * sizeof(NameKey) + 2 * sizeof(IdKey) +
                                          sizeof(NameKey) + sizeof(uint32_t);

struct CacheRooms {
    std::pmr::memory_resource *texts, *users, *groups, *keys;
    // What the loaders reserve: bytes of text, user and group records.
    size_t textBytes, userCount, groupCount;
};

static size_t WholeHugePages(size_t bytes)
{
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// size bytes of address space at a huge-page boundary, or null.
static char *MapRegion(size_t size)
{
    void *mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start)
        munmap(mapped, aligned - start);
    if (start + kHugePage > aligned)
        munmap(reinterpret_cast<void *>(aligned + size), start + kHugePage - aligned);
    return reinterpret_cast<char *>(aligned);
}

static std::pmr::memory_resource *Room(char *&at, size_t size)
{
    auto *room = new std::pmr::monotonic_buffer_resource(at, size);
    at += size;
    return room;
}

static CacheRooms MakeRooms()
{
    const size_t texts = WholeHugePages(kAccounts * kTextBytesPerAccount);
    const size_t users = WholeHugePages(kAccounts * sizeof(UserRecord));
    const size_t groups = WholeHugePages(kAccounts * sizeof(GroupRecord));
    const size_t keys = WholeHugePages(kAccounts * kKeyBytesPerAccount);
    if (char *region = MapRegion(texts + users + groups + keys)) {
        // Huge pages where the lists lie, which are read and written
        // in order: the user list at 100,000 accounts took 173 ms and
        // 254 page faults against 220 ms and 3,100 faults without them.
        // The rooms of groups and keys stay in small pages, since a
        // huge page of a small room is mostly untouched memory.
        madvise(region, texts + users, MADV_HUGEPAGE);
        char *at = region;
        CacheRooms rooms;
        rooms.texts = Room(at, texts);
        rooms.users = Room(at, users);
        rooms.groups = Room(at, groups);
        rooms.keys = Room(at, keys);
        rooms.textBytes = texts;
        rooms.userCount = users / sizeof(UserRecord);
        rooms.groupCount = groups / sizeof(GroupRecord);
        return rooms;
    }
    // A caller's address-space limit: one pool of 64 MiB, with room for
    // about 200,000 accounts' texts and records, then the heap.
    std::pmr::memory_resource *pool;
    const size_t size = size_t(64) << 20;
    if (char *region = MapRegion(size)) {
        madvise(region, size, MADV_HUGEPAGE);
        pool = new std::pmr::monotonic_buffer_resource(region, size);
    } else {
        pool = new std::pmr::monotonic_buffer_resource();
    }
    return {pool, pool, pool, pool, size_t(16) << 20, (size_t(8) << 20) / sizeof(UserRecord), 0};
}

static const CacheRooms &Rooms()
{
    static const CacheRooms rooms = MakeRooms();
    return rooms;
}

// The texts of users and groups, in the order they were read.
static std::pmr::string gTexts(Rooms().texts);
std::pmr::vector<UserRecord> gUserList(Rooms().users);
std::pmr::vector<GroupRecord> gGroupList(Rooms().groups);
std::pmr::vector<NameKey> gUserByName(Rooms().keys);
std::pmr::vector<IdKey> gUserByUid(Rooms().keys);
std::pmr::vector<NameKey> gGroupByName(Rooms().keys);
std::pmr::vector<IdKey> gGroupByGid(Rooms().keys);

// Each vector that grows takes its whole room at its first use.
static bool gRoomsReserved = false;

static void ReserveRooms()
{
    if (gRoomsReserved)
        return;
    gRoomsReserved = true;
    const CacheRooms &rooms = Rooms();
    gTexts.reserve(rooms.textBytes - 1);  // and its terminating NUL
    gUserList.reserve(rooms.userCount);
    gGroupList.reserve(rooms.groupCount);
}

// The user keys are built at their first use (see accounts.h).
static bool gUserNameKeysBuilt = false;
static bool gUserUidKeysBuilt = false;
// After a sort: for each record of gUserList, its place in the order in
// which the database yielded it. Empty while the list is in that order.
static std::pmr::vector<uint32_t> gLoadPlaces(Rooms().keys);

static uint32_t LoadPlace(uint32_t index)
{
    return gLoadPlaces.empty() ? index : gLoadPlaces[index];
}

static uint32_t SamePlace(uint32_t index)
{
    return index;
}

static const UserRecord kNoUser;
static const GroupRecord kNoGroup;

std::string_view Text(TextRef text)
{
    return std::string_view(gTexts.data() + text.offset, text.size);
}

TextRef AddText(std::string_view text)
{
    ReserveRooms();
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
    const std::string_view shell = pw.pw_shell ? pw.pw_shell : "";
    if (before && Text(before->shell) == shell)
        record.shell = before->shell;
    else
        record.shell = AddText(shell);
    return record;
}

// The key of a name: its first twelve bytes as two big-endian numbers,
// zero-padded, so that keys order as the names do wherever those bytes
// differ (a name holds no NUL).
static NameKey MakeNameKey(std::string_view name, uint32_t index)
{
    unsigned char bytes[12] = {};
    memcpy(bytes, name.data(), std::min(name.size(), sizeof bytes));
    uint64_t prefix;
    uint32_t next;
    memcpy(&prefix, bytes, sizeof prefix);
    memcpy(&next, bytes + 8, sizeof next);
    return {be64toh(prefix), be32toh(next), index};
}

// Less than, equal to or greater than 0 as the name of a comes before,
// equals or comes after the name of b. The names themselves are read
// only when the keys tie and their twelfth byte is not padding.
template <class NameOfA, class NameOfB>
static int CompareNames(const NameKey &a, NameOfA nameOfA, const NameKey &b, NameOfB nameOfB)
{
    if (a.prefix != b.prefix)
        return a.prefix < b.prefix ? -1 : 1;
    if (a.next != b.next)
        return a.next < b.next ? -1 : 1;
    if ((a.next & 0xff) == 0)
        return 0;
    return nameOfA().substr(12).compare(nameOfB().substr(12));  // byte-wise, unsigned
}

template <class Record>
static int CompareRecordNames(const NameKey &a, const NameKey &b,
                              const std::pmr::vector<Record> &records)
{
    return CompareNames(
        a, [&] { return Text(records[a.index].name); }, b,
        [&] { return Text(records[b.index].name); });
}

// Keys of every record, sorted by key; of equal keys, the one whose
// record has the lower place (place of its index) comes first.
template <class Record, class Place>
static void SortNameKeys(std::pmr::vector<NameKey> &keys, const std::pmr::vector<Record> &records,
                         Place place)
{
    keys.clear();
    keys.reserve(records.size());
    for (size_t i = 0; i < records.size(); i++)
        keys.push_back(MakeNameKey(Text(records[i].name), static_cast<uint32_t>(i)));
    std::sort(keys.begin(), keys.end(), [&](const NameKey &a, const NameKey &b) {
        const int order = CompareRecordNames(a, b, records);
        return order != 0 ? order < 0 : place(a.index) < place(b.index);
    });
}

template <class Record, class IdOf, class Place>
static void SortIdKeys(std::pmr::vector<IdKey> &keys, const std::pmr::vector<Record> &records,
                       IdOf idOf, Place place)
{
    keys.clear();
    keys.reserve(records.size());
    for (size_t i = 0; i < records.size(); i++)
        keys.push_back({idOf(records[i]), static_cast<uint32_t>(i)});
    std::sort(keys.begin(), keys.end(), [&](const IdKey &a, const IdKey &b) {
        return a.id != b.id ? a.id < b.id : place(a.index) < place(b.index);
    });
}

// Whether two neighbours of sorted keys are equal.
template <class Key, class Same> static bool HasEqualKeys(const std::pmr::vector<Key> &keys, Same same)
{
    for (size_t i = 1; i < keys.size(); i++)
        if (same(keys[i - 1], keys[i]))
            return true;
    return false;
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

template <class Record> static auto SameName(const std::pmr::vector<Record> &records)
{
    return [&records](const NameKey &a, const NameKey &b) {
        return CompareRecordNames(a, b, records) == 0;
    };
}

static bool SameId(const IdKey &a, const IdKey &b)
{
    return a.id == b.id;
}

// The keys, each with the record that came last in the database: the
// one of the highest place.
template <class Record, class Place>
static void FillNameKeys(std::pmr::vector<NameKey> &keys, const std::pmr::vector<Record> &records,
                         Place place)
{
    SortNameKeys(keys, records, place);
    KeepLastOfEqualKeys(keys, SameName(records));
}

template <class Record, class IdOf, class Place>
static void FillIdKeys(std::pmr::vector<IdKey> &keys, const std::pmr::vector<Record> &records,
                       IdOf idOf, Place place)
{
    SortIdKeys(keys, records, idOf, place);
    KeepLastOfEqualKeys(keys, SameId);
}

template <class Record>
static const Record *FindName(const std::pmr::vector<NameKey> &keys,
                              const std::pmr::vector<Record> &records, std::string_view name)
{
    const NameKey wanted = MakeNameKey(name, 0);
    const auto nameOf = [&](const NameKey &key) { return Text(records[key.index].name); };
    auto it = std::lower_bound(keys.begin(), keys.end(), wanted,
                               [&](const NameKey &key, const NameKey &) {
                                   return CompareNames(
                                              key, [&] { return nameOf(key); }, wanted,
                                              [&] { return name; }) < 0;
                               });
    if (it == keys.end() || nameOf(*it) != name)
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

static uint32_t UidOf(const UserRecord &user) { return user.uid; }
static uint32_t GidOf(const GroupRecord &group) { return group.gid; }

static void BuildUserNameKeys()
{
    if (!gUserNameKeysBuilt)
        FillNameKeys(gUserByName, gUserList, LoadPlace);
    gUserNameKeysBuilt = true;
}

static void BuildUserUidKeys()
{
    if (!gUserUidKeysBuilt)
        FillIdKeys(gUserByUid, gUserList, UidOf, LoadPlace);
    gUserUidKeysBuilt = true;
}

const UserRecord &UserByName(std::string_view name)
{
    BuildUserNameKeys();
    const UserRecord *user = FindName(gUserByName, gUserList, name);
    return user ? *user : kNoUser;
}

const UserRecord &UserByUid(uint32_t uid)
{
    BuildUserUidKeys();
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
    BuildUserNameKeys();
    return FindName(gUserByName, gUserList, name) != nullptr;
}

bool HasUserUid(uint32_t uid)
{
    BuildUserUidKeys();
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

// Empties the user keys, to be built again at their first use.
static void DropUserKeys()
{
    gUserByName.clear();
    gUserByUid.clear();
    gUserNameKeysBuilt = false;
    gUserUidKeysBuilt = false;
}

template <class Vector> static void Release(Vector &vector)
{
    Vector(vector.get_allocator().resource()).swap(vector);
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
    Release(gLoadPlaces);
    const CacheRooms &rooms = Rooms();
    std::pmr::memory_resource *const all[] = {rooms.texts, rooms.users, rooms.groups, rooms.keys};
    for (size_t i = 0; i < std::size(all); i++)
        if (std::find(all, all + i, all[i]) == all + i)
            static_cast<std::pmr::monotonic_buffer_resource *>(all[i])->release();
    gRoomsReserved = false;
    gUserNameKeysBuilt = false;
    gUserUidKeysBuilt = false;
}

void LoadUserCache()
{
    ReserveRooms();
    gUserList.clear();
    gLoadPlaces.clear();
    DropUserKeys();
    setpwent();
    while (struct passwd *pw = getpwent())
        gUserList.push_back(CopyUser(*pw, gUserList.empty() ? nullptr : &gUserList.back()));
    endpwent();
}

void IndexUserCache()
{
    gLoadPlaces.clear();
    DropUserKeys();
    BuildUserNameKeys();
    BuildUserUidKeys();
}

void LoadGroupCache()
{
    ReserveRooms();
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
    FillNameKeys(gGroupByName, gGroupList, SamePlace);
    FillIdKeys(gGroupByGid, gGroupList, GidOf, SamePlace);
}

// Puts gUserList into the order of keys (one per record, sorted), in
// place: the record of order[i].index goes to i. Each cycle of that
// permutation is moved in turn, and its keys are marked as moved by
// pointing them at their own places, which is where the records now are.
// Keeps the records' places in the load.
template <class Key>
static void ReorderUserList(std::pmr::vector<Key> &order)
{
    std::pmr::vector<uint32_t> places(Rooms().keys);
    places.reserve(order.size());
    for (size_t i = 0; i < order.size(); i++)
        places.push_back(LoadPlace(order[i].index));
    for (uint32_t i = 0; i < order.size(); i++) {
        if (order[i].index == i)
            continue;
        const UserRecord first = gUserList[i];
        uint32_t to = i;
        for (;;) {
            const uint32_t from = order[to].index;
            order[to].index = to;
            if (from == i) {
                gUserList[to] = first;
                break;
            }
            // The records of a cycle lie anywhere: the next is fetched
            // while this one moves.
            __builtin_prefetch(&gUserList[order[from].index]);
            gUserList[to] = gUserList[from];
            to = from;
        }
    }
    gLoadPlaces.swap(places);
}

// A stable sort by the keys of one kind: where the list holds no key of
// that kind twice, the keys in their order are what the keyed reads
// need too, and are kept. Every other user key is built again, from the
// records' places in the load, at its first use.
void SortUserListByName()
{
    std::pmr::vector<NameKey> order(Rooms().keys);
    if (gUserNameKeysBuilt && gUserByName.size() == gUserList.size())
        order.swap(gUserByName);
    else
        SortNameKeys(order, gUserList, SamePlace);
    const bool distinct = !HasEqualKeys(order, SameName(gUserList));
    ReorderUserList(order);
    DropUserKeys();
    if (distinct) {
        gUserByName.swap(order);
        gUserNameKeysBuilt = true;
    }
}

void SortUserListByUid()
{
    std::pmr::vector<IdKey> order(Rooms().keys);
    if (gUserUidKeysBuilt && gUserByUid.size() == gUserList.size())
        order.swap(gUserByUid);
    else
        SortIdKeys(order, gUserList, UidOf, SamePlace);
    const bool distinct = !HasEqualKeys(order, SameId);
    ReorderUserList(order);
    DropUserKeys();
    if (distinct) {
        gUserByUid.swap(order);
        gUserUidKeysBuilt = true;
    }
}

void KeepOnlyUser(const struct passwd &pw)
{
    ReserveRooms();
    gUserList.clear();
    gLoadPlaces.clear();
    DropUserKeys();
    gUserList.push_back(CopyUser(pw, nullptr));
    gUserByName.push_back(MakeNameKey(Text(gUserList[0].name), 0));
    gUserNameKeysBuilt = true;
    gUserUidKeysBuilt = true;
}
