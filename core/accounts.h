// Records of the passwd and group databases and the per-request caches.
#pragma once

#include <cstdint>
#include <string_view>
#include <memory_resource>
#include <vector>

struct passwd;

// A text of an account record: its place in the pool of the caches'
// texts. The default is the empty text.
struct TextRef {
    uint32_t offset = 0;
    uint32_t size = 0;
};

// The bytes of a text, valid until the next AddText.
std::string_view Text(TextRef text);
// Copies bytes into the pool; throws std::bad_alloc when it is full.
TextRef AddText(std::string_view text);

struct UserRecord {
    TextRef name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    TextRef gecos;
    TextRef dir;
    TextRef shell;
};

struct GroupRecord {
    TextRef name;
    uint32_t gid = 0;
};

// One key of a keyed cache and the index of its record: gUserList for
// the user keys, gGroupList for the group keys. A name key holds the
// name's first twelve bytes as two numbers (zero-padded), so that most
// comparisons need not read the name; the name itself is the record's.
// Each key vector is sorted by key (names byte-wise, IDs as unsigned
// numbers) and holds a key once, with the last record of the database
// that bore it.
struct NameKey {
    uint64_t prefix;  // bytes 0 to 7
    uint32_t next;    // bytes 8 to 11
    uint32_t index;
};

struct IdKey {
    uint32_t id;
    uint32_t index;
};

// The caches' memory comes from one region, given back when the program
// ends.
//
// The user keys (gUserByName, gUserByUid) are built when they are first
// needed: each kind by the first keyed read or presence test of it
// (UserByName, HasUserName; UserByUid, HasUserUid), both by
// IndexUserCache; KeepOnlyUser writes them itself. They hold what a build
// right after the load would: a sort of gUserList keeps each record's
// place in the load, and builds the keys of its own kind as its order.
// Until built a key vector is empty: read one directly only after one of
// these.
extern std::pmr::vector<UserRecord> gUserList;  // database order, or as sorted
extern std::pmr::vector<GroupRecord> gGroupList;  // database order
extern std::pmr::vector<NameKey> gUserByName;
extern std::pmr::vector<IdKey> gUserByUid;
extern std::pmr::vector<NameKey> gGroupByName;
extern std::pmr::vector<IdKey> gGroupByGid;

// Keyed reads: the record held under the key, or a default record (empty
// texts, IDs 0) when the cache lacks it.
const UserRecord &UserByName(std::string_view name);
const UserRecord &UserByUid(uint32_t uid);
const GroupRecord &GroupByName(std::string_view name);
const GroupRecord &GroupByGid(uint32_t gid);

// Presence tests.
bool HasUserName(std::string_view name);
bool HasUserUid(uint32_t uid);
bool HasGroupName(std::string_view name);
bool HasGroupGid(uint32_t gid);

// Empty the caches and refill them from the passwd and group databases;
// the group keys are built at once, the user keys when first needed.
void LoadUserCache();
void LoadGroupCache();
// Build the keys of the records in gUserList, or in gGroupList, now
// (tests that fill the lists by hand call them).
void IndexUserCache();
void IndexGroupCache();
// Stable sorts of gUserList by name (byte-wise) and by user ID; the
// records keep their places in the load for the user keys.
void SortUserListByName();
void SortUserListByUid();

// Empties every cache and gives the pool back, for a process that loads
// the caches more than once (the programs load them once and end).
void ReleaseCaches();

// Empties the user caches and keeps one account, copied from pw, as the
// only record and the only key of gUserByName (the keys count as built).
void KeepOnlyUser(const struct passwd &pw);
