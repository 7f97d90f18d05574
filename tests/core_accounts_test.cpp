// Account caches filled from a sandbox database through the name service.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include "accounts.h"
#include "harness.h"

namespace {

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "adm:x:3:4:adm:/var/adm:/bin/sh\n"
    "Zed:x:1001:100:Zed &amp; co:/home/Zed:/bin/sh\n"
    "abc:x:1002:100::/home/abc:\n"
    "ab:x:1003:100:x:/home/ab:/bin/sh\n"
    "toor:x:0:0:second root:/root:/bin/sh\n"
    "\xA4\xA2name:x:1004:100:eucjp:/home/a:/bin/sh\n"
    "nobody:x:4294967294:4294967294:n:/:/bin/false\n"
    "adm:x:5:5:second adm:/var/adm2:/bin/sh\n";

const char kGroup[] =
    "root:x:0:\n"
    "users:x:100:a,b\n"
    "nogroup:x:4294967294:\n"
    "staff:x:50:\n"
    "users2:x:100:\n";

#if defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;  // its shadow memory needs far more address space
#else
const bool kSanitized = false;
#endif

// An address-space limit far below the caches' region but above what the
// tests need: the caches fall back to their small pool.
const rlim_t kSmallAddressSpace = rlim_t(512) << 20;

// Runs the named test again in a child that sees the sandbox through
// nss_wrapper; the child's own assertions decide. With addressSpace, the
// child runs under that RLIMIT_AS from its start.
void RunUnderSandbox(const char *test, const std::string &passwd = kPasswd,
                     const std::string &group = kGroup, rlim_t addressSpace = 0)
{
    Sandbox sandbox;
    sandbox.WritePasswd(passwd);
    sandbox.WriteGroup(group);
    const pid_t pid = ForkChild([&] {
        setenv("LD_PRELOAD", "libnss_wrapper.so", 1);
        setenv("NSS_WRAPPER_PASSWD", (sandbox.etc + "/passwd").c_str(), 1);
        setenv("NSS_WRAPPER_GROUP", (sandbox.etc + "/group").c_str(), 1);
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
        setenv("QUORVEL_SANDBOX_CHILD", "1", 1);
        if (addressSpace != 0) {
            const struct rlimit limit = {addressSpace, addressSpace};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(126);
            setenv("QUORVEL_ADDRESS_SPACE", std::to_string(addressSpace).c_str(), 1);
        }
        std::string filter = std::string("--gtest_filter=") + test;
        execl("/proc/self/exe", "child", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    });
    const int status = WaitChild(pid);
    EXPECT_TRUE(ChildPassed(status))
        << "child failed: " << DescribeStatus(status)
        << (addressSpace != 0 ? " under the address-space limit" : "");
}

// The limits a test runs its child under: none, and (but in a sanitizer
// build) one that leaves the caches only their small pool.
std::vector<rlim_t> AddressSpaces()
{
    if (kSanitized)
        return {0};
    return {0, kSmallAddressSpace};
}

// In a child run under a limit, that the limit is in place.
void ExpectLimitInPlace()
{
    const char *wanted = getenv("QUORVEL_ADDRESS_SPACE");
    if (wanted == nullptr)
        return;
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    EXPECT_EQ(std::to_string(limit.rlim_cur), wanted);
}

bool InSandboxChild()
{
    return getenv("QUORVEL_SANDBOX_CHILD") != nullptr;
}

std::vector<std::string> Names()
{
    std::vector<std::string> names;
    for (const UserRecord &user : gUserList)
        names.push_back(std::string(Text(user.name)));
    return names;
}

// The records of a key vector in key order.
template <class Key, class Record>
std::vector<Record> Walk(const std::pmr::vector<Key> &keys, const std::pmr::vector<Record> &records)
{
    std::vector<Record> walked;
    for (const Key &key : keys)
        walked.push_back(records[key.index]);
    return walked;
}

// The user keys in key order, built (if they are not yet) by a presence
// test, as a page's first keyed read builds them.
std::vector<UserRecord> UsersByName()
{
    HasUserName("");
    return Walk(gUserByName, gUserList);
}

std::vector<UserRecord> UsersByUid()
{
    HasUserUid(0);
    return Walk(gUserByUid, gUserList);
}

TEST(AccountCaches, UsersFromTheDatabase)
{
    if (!InSandboxChild())
        return RunUnderSandbox("AccountCaches.UsersFromTheDatabase");
    LoadUserCache();
    LoadUserCache();  // a second load replaces, never doubles
    EXPECT_EQ(Names(), (std::vector<std::string>{"root", "adm", "Zed", "abc", "ab", "toor",
                                                 "\xA4\xA2name", "nobody", "adm"}));
    // The later of two entries wins in each map.
    EXPECT_EQ(UserByName("adm").uid, 5u);
    EXPECT_EQ(Text(UserByName("adm").gecos), "second adm");
    EXPECT_EQ(Text(UserByUid(0).name), "toor");
    EXPECT_EQ(UsersByUid().size(), 8u);

    const UserRecord &zed = UserByName("Zed");
    EXPECT_EQ(Text(zed.gecos), "Zed &amp; co");
    EXPECT_EQ(Text(zed.dir), "/home/Zed");
    EXPECT_EQ(zed.gid, 100u);
    EXPECT_EQ(Text(UserByName("abc").shell), "");
    EXPECT_TRUE(HasUserName("ab") && !HasUserName("a") && !HasUserName("abcd"));
    EXPECT_TRUE(HasUserUid(4294967294u) && !HasUserUid(4294967295u));

    // Key order: capitals first, prefixes first, EUC-JP bytes last.
    std::vector<std::string> order;
    for (const UserRecord &user : UsersByName())
        order.push_back(std::string(Text(user.name)));
    EXPECT_EQ(order, (std::vector<std::string>{"Zed", "ab", "abc", "adm", "nobody", "root",
                                               "toor", "\xA4\xA2name"}));
    EXPECT_EQ(UsersByUid().back().uid, 4294967294u);
    EXPECT_EQ(Text(UsersByUid().back().name), "nobody");

    // A keyed read of a missing name yields a default record and adds
    // no key.
    const UserRecord &ghost = UserByName("ghost");
    EXPECT_TRUE(Text(ghost.name).empty() && Text(ghost.dir).empty() && ghost.uid == 0 &&
                ghost.gid == 0);
    EXPECT_EQ(UserByUid(77).uid, 0u);
    EXPECT_FALSE(HasUserName("ghost"));
    EXPECT_EQ(UsersByName().size(), 8u);
}

TEST(AccountCaches, GroupsFromTheDatabase)
{
    if (!InSandboxChild())
        return RunUnderSandbox("AccountCaches.GroupsFromTheDatabase");
    LoadGroupCache();
    EXPECT_EQ(gGroupByName.size(), 5u);
    EXPECT_EQ(gGroupByGid.size(), 4u);
    EXPECT_EQ(Text(GroupByGid(100).name), "users2");
    EXPECT_EQ(GroupByName("users").gid, 100u);
    std::vector<uint32_t> gids;
    for (const GroupRecord &group : Walk(gGroupByGid, gGroupList))
        gids.push_back(group.gid);
    EXPECT_EQ(gids, (std::vector<uint32_t>{0, 50, 100, 4294967294u}));
    EXPECT_EQ(Text(GroupByGid(777).name), "");
    EXPECT_EQ(GroupByName("nosuch").gid, 0u);
    EXPECT_TRUE(HasGroupGid(50) && !HasGroupGid(777));
    EXPECT_TRUE(HasGroupName("users2") && !HasGroupName("user"));
    EXPECT_EQ(gGroupByGid.size(), 4u);
}

// Names and IDs that the key-ordered fill must tell apart: shared first
// eight bytes, prefixes of each other, bytes of 128 and more, repeats in
// both maps. Entry i has uid and gid 1000 + (i * 7) % 23 and gecos i.
std::string CrowdedNames()
{
    const char *const stems[] = {"abcdefgh", "abcdefghi", "abcdefgh1", "abcdefg", "abcdefgi",
                                 "ab", "a", "Z", "abcdefgh\xA4\xA2", "\xA4\xA2" "abcdefg",
                                 "abcdefghabcdefgh", "abcdefghabcdefgg"};
    std::string passwd;
    for (int i = 0; i < 120; i++) {
        const std::string id = std::to_string(1000 + (i * 7) % 23);
        passwd += std::string(stems[(i * 5) % 12]) + ":x:" + id + ":" + id + ":" +
                  std::to_string(i) + ":/h:/bin/sh\n";
    }
    return passwd;
}

std::string S(TextRef text)
{
    return std::string(Text(text));
}

TEST(AccountCaches, LastEntryWinsInEveryMap)
{
    if (!InSandboxChild()) {
        std::string group = CrowdedNames();
        for (size_t at = 0; (at = group.find(":/h:/bin/sh", at)) != std::string::npos;)
            group.erase(at, 11);
        for (rlim_t addressSpace : AddressSpaces())
            RunUnderSandbox("AccountCaches.LastEntryWinsInEveryMap", CrowdedNames(), group,
                            addressSpace);
        return;
    }
    ExpectLimitInPlace();
    LoadUserCache();
    LoadGroupCache();
    ASSERT_EQ(gUserList.size(), 120u);
    // The maps as entry-by-entry insertion in database order makes them.
    std::map<std::string, std::string> byName;
    std::map<uint32_t, std::string> byUid;
    for (const UserRecord &user : gUserList) {
        byName[S(user.name)] = S(user.gecos);
        byUid[user.uid] = S(user.gecos);
    }
    // The walks, in byte order and ID order, as std::map orders.
    std::vector<std::pair<std::string, std::string>> seenByName;
    for (const UserRecord &user : UsersByName())
        seenByName.push_back({S(user.name), S(user.gecos)});
    std::vector<std::pair<uint32_t, std::string>> seenByUid;
    for (const UserRecord &user : UsersByUid())
        seenByUid.push_back({user.uid, S(user.gecos)});
    EXPECT_EQ(seenByName, (std::vector<std::pair<std::string, std::string>>(byName.begin(),
                                                                             byName.end())));
    EXPECT_EQ(seenByUid,
              (std::vector<std::pair<uint32_t, std::string>>(byUid.begin(), byUid.end())));
    // Keyed reads find each of the names that share their first bytes.
    for (const auto &entry : byName) {
        EXPECT_TRUE(HasUserName(entry.first)) << entry.first;
        EXPECT_EQ(S(UserByName(entry.first).gecos), entry.second) << entry.first;
        EXPECT_FALSE(HasUserName(entry.first + "\x01")) << entry.first;
    }
    for (const auto &entry : byUid)
        EXPECT_EQ(S(UserByUid(entry.first).gecos), entry.second);

    // Groups: entry i is the i-th line with the user's gid as its gid.
    std::map<std::string, uint32_t> groupByName;
    std::map<uint32_t, std::string> groupByGid;
    for (const UserRecord &user : gUserList) {
        groupByName[S(user.name)] = user.gid;
        groupByGid[user.gid] = S(user.name);
    }
    std::map<std::string, uint32_t> seenGroups;
    for (const GroupRecord &group : Walk(gGroupByName, gGroupList))
        seenGroups[S(group.name)] = group.gid;
    std::map<uint32_t, std::string> seenGids;
    for (const GroupRecord &group : Walk(gGroupByGid, gGroupList))
        seenGids[group.gid] = S(group.name);
    EXPECT_EQ(seenGroups, groupByName);
    EXPECT_EQ(seenGids, groupByGid);
    EXPECT_EQ(gGroupByName.size(), groupByName.size());
    EXPECT_EQ(gGroupByGid.size(), groupByGid.size());
    for (const auto &entry : groupByName)
        EXPECT_EQ(GroupByName(entry.first).gid, entry.second) << entry.first;
}

// Every name and every user ID once, out of both orders.
std::string DistinctNames()
{
    std::string passwd;
    for (int i = 0; i < 60; i++) {
        const std::string id = std::to_string(3000 + (i * 17) % 60);
        passwd += "abcdefgh" + std::to_string((i * 7) % 60) + ":x:" + id + ":100:" +
                  std::to_string(i) + ":/h:/bin/sh\n";
    }
    return passwd;
}

// The list's sorts leave what std::stable_sort leaves: entries with equal
// keys in database order (gecos tells the entries apart). The keyed reads
// still find the records they found before the sort. Both with repeated
// names and IDs and without.
TEST(AccountCaches, ListSortsAreStable)
{
    if (!InSandboxChild()) {
        for (rlim_t addressSpace : AddressSpaces()) {
            RunUnderSandbox("AccountCaches.ListSortsAreStable", CrowdedNames(), kGroup,
                            addressSpace);
            RunUnderSandbox("AccountCaches.ListSortsAreStable", DistinctNames(), kGroup,
                            addressSpace);
        }
        return;
    }
    ExpectLimitInPlace();
    using Entry = std::pair<std::string, uint32_t>;  // name, uid
    struct Case {
        void (*sort)();
        bool (*less)(const Entry &, const Entry &);
    };
    const Case cases[] = {
        {SortUserListByName, [](const Entry &a, const Entry &b) { return a.first < b.first; }},
        {SortUserListByUid, [](const Entry &a, const Entry &b) { return a.second < b.second; }},
    };
    for (const Case &c : cases) {
        LoadUserCache();
        std::vector<std::pair<Entry, std::string>> expected;
        for (const UserRecord &user : gUserList)
            expected.push_back({{S(user.name), user.uid}, S(user.gecos)});
        std::map<std::string, std::string> byName;
        std::map<uint32_t, std::string> byUid;
        for (const auto &entry : expected) {
            byName[entry.first.first] = entry.second;
            byUid[entry.first.second] = entry.second;
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const auto &a, const auto &b) { return c.less(a.first, b.first); });
        c.sort();
        std::vector<std::pair<Entry, std::string>> seen;
        for (const UserRecord &user : gUserList)
            seen.push_back({{S(user.name), user.uid}, S(user.gecos)});
        EXPECT_EQ(seen, expected);
        for (const auto &entry : byName)
            EXPECT_EQ(S(UserByName(entry.first).gecos), entry.second) << entry.first;
        for (const auto &entry : byUid)
            EXPECT_EQ(S(UserByUid(entry.first).gecos), entry.second) << entry.first;
    }
}

// The user keys are built after the sort, at the first keyed read, but
// hold what they would hold when built at the load: of a repeated name,
// the record last in database order, though the sort put it first; of a
// repeated user ID likewise; also after two sorts in turn.
TEST(AccountCaches, KeysReadFirstAfterASortKeepTheLastLoaded)
{
    if (!InSandboxChild())
        return RunUnderSandbox("AccountCaches.KeysReadFirstAfterASortKeepTheLastLoaded",
                               "dup:x:5:100:dup first:/h:/bin/sh\n"
                               "b:x:9:100:b first:/h:/bin/sh\n"
                               "a:x:9:100:a last:/h:/bin/sh\n"
                               "dup:x:3:100:dup last:/h:/bin/sh\n");
    const struct {
        std::vector<void (*)()> sorts;
        std::vector<std::string> order;  // gecos in list order after the sorts
    } cases[] = {
        {{SortUserListByUid}, {"dup last", "dup first", "b first", "a last"}},
        {{SortUserListByName}, {"a last", "b first", "dup first", "dup last"}},
        {{SortUserListByName, SortUserListByUid}, {"dup last", "dup first", "a last", "b first"}},
    };
    for (const auto &c : cases) {
        LoadUserCache();
        for (void (*sort)() : c.sorts)
            sort();
        EXPECT_EQ(S(UserByName("dup").gecos), "dup last");
        EXPECT_EQ(S(UserByUid(9).gecos), "a last");
        EXPECT_EQ(S(UserByUid(5).gecos), "dup first");
        EXPECT_TRUE(HasUserName("b") && HasUserUid(3) && !HasUserUid(4));
        std::vector<std::string> order;
        for (const UserRecord &user : gUserList)
            order.push_back(S(user.gecos));
        EXPECT_EQ(order, c.order);
    }
}

// A text keeps its bytes while the pool grows past its first room (the
// small pool's room of texts is 16 MiB).
TEST(AccountTexts, KeepTheirBytesAsThePoolGrows)
{
    if (!InSandboxChild()) {
        for (rlim_t addressSpace : AddressSpaces())
            RunUnderSandbox("AccountTexts.KeepTheirBytesAsThePoolGrows", kPasswd, kGroup,
                            addressSpace);
        return;
    }
    ExpectLimitInPlace();
    const TextRef first = AddText("/home/abc");
    const TextRef empty = AddText("");
    std::vector<std::pair<TextRef, std::string>> added;
    size_t bytes = 0;
    for (int i = 0; bytes < (size_t(20) << 20); i++) {
        std::string text(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
        text += "\xA4\xA2" + std::to_string(i);
        bytes += text.size();
        added.push_back({AddText(text), text});
    }
    EXPECT_EQ(Text(first), "/home/abc");
    EXPECT_EQ(Text(empty), "");
    EXPECT_EQ(Text(TextRef()), "");
    for (const auto &entry : added)
        ASSERT_EQ(Text(entry.first), entry.second);
}

// The user program's one account: the only key, found by its name only.
TEST(AccountCaches, KeepOnlyUserLeavesOneAccount)
{
    char name[] = "fwd", password[] = "x", gecos[] = "", dir[] = "/home/fwd", shell[] = "/bin/sh";
    struct passwd pw = {name, password, 1500, 1600, gecos, dir, shell};
    gUserList.clear();
    gUserList.push_back({AddText("other"), 1, 1, {}, {}, {}});
    IndexUserCache();
    KeepOnlyUser(pw);
    ASSERT_EQ(gUserByName.size(), 1u);
    EXPECT_TRUE(gUserByUid.empty());
    const UserRecord &account = gUserList[gUserByName[0].index];
    EXPECT_EQ(S(account.name), "fwd");
    EXPECT_EQ(S(account.dir), "/home/fwd");
    EXPECT_EQ(account.uid, 1500u);
    EXPECT_EQ(account.gid, 1600u);
    EXPECT_EQ(UserByName("fwd").uid, 1500u);
    EXPECT_FALSE(HasUserName("other"));
    EXPECT_FALSE(HasUserUid(1500));  // the program keeps no user ID keys
}

} // namespace
