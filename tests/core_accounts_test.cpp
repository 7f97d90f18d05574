// Account caches filled from a sandbox database through the name service.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the named test again in a child that sees the sandbox through
// nss_wrapper; the child's own assertions decide.
void RunUnderSandbox(const char *test, const std::string &passwd = kPasswd,
                     const std::string &group = kGroup)
{
    Sandbox sandbox;
    sandbox.WritePasswd(passwd);
    sandbox.WriteGroup(group);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LD_PRELOAD", "libnss_wrapper.so", 1);
        setenv("NSS_WRAPPER_PASSWD", (sandbox.etc + "/passwd").c_str(), 1);
        setenv("NSS_WRAPPER_GROUP", (sandbox.etc + "/group").c_str(), 1);
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
        setenv("QUORVEL_SANDBOX_CHILD", "1", 1);
        std::string filter = std::string("--gtest_filter=") + test;
        execl("/proc/self/exe", "child", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
}

bool InSandboxChild()
{
    return getenv("QUORVEL_SANDBOX_CHILD") != nullptr;
}

std::vector<std::string> Names()
{
    std::vector<std::string> names;
    for (const UserRecord &user : gUserList)
        names.push_back(user.name);
    return names;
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
    EXPECT_EQ(gUserByName["adm"].uid, 5u);
    EXPECT_EQ(gUserByName["adm"].gecos, "second adm");
    EXPECT_EQ(gUserByUid[0].name, "toor");
    EXPECT_EQ(gUserByUid.size(), 8u);

    const UserRecord &zed = gUserByName["Zed"];
    EXPECT_EQ(zed.gecos, "Zed &amp; co");
    EXPECT_EQ(zed.dir, "/home/Zed");
    EXPECT_EQ(zed.gid, 100u);
    EXPECT_EQ(gUserByName["abc"].shell, "");

    // Key order: capitals first, prefixes first, EUC-JP bytes last.
    std::vector<std::string> order;
    for (const auto &entry : gUserByName)
        order.push_back(entry.first);
    EXPECT_EQ(order, (std::vector<std::string>{"Zed", "ab", "abc", "adm", "nobody", "root",
                                               "toor", "\xA4\xA2name"}));
    EXPECT_EQ(gUserByUid.rbegin()->first, 4294967294u);
    EXPECT_EQ(gUserByUid.rbegin()->second.name, "nobody");

    // A keyed read of a missing name adds a default record.
    EXPECT_EQ(gUserByName.count("ghost"), 0u);
    UserRecord ghost = gUserByName["ghost"];
    EXPECT_EQ(ghost.uid, 0u);
    EXPECT_EQ(ghost.dir, "");
    EXPECT_EQ(gUserByName.count("ghost"), 1u);
}

TEST(AccountCaches, GroupsFromTheDatabase)
{
    if (!InSandboxChild())
        return RunUnderSandbox("AccountCaches.GroupsFromTheDatabase");
    LoadGroupCache();
    EXPECT_EQ(gGroupByName.size(), 5u);
    EXPECT_EQ(gGroupByGid.size(), 4u);
    EXPECT_EQ(gGroupByGid[100].name, "users2");
    EXPECT_EQ(gGroupByName["users"].gid, 100u);
    std::vector<uint32_t> gids;
    for (const auto &entry : gGroupByGid)
        gids.push_back(entry.first);
    EXPECT_EQ(gids, (std::vector<uint32_t>{0, 50, 100, 4294967294u}));
    EXPECT_EQ(gGroupByGid[777].name, "");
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

TEST(AccountCaches, LastEntryWinsInEveryMap)
{
    if (!InSandboxChild()) {
        std::string group = CrowdedNames();
        for (size_t at = 0; (at = group.find(":/h:/bin/sh", at)) != std::string::npos;)
            group.erase(at, 11);
        return RunUnderSandbox("AccountCaches.LastEntryWinsInEveryMap", CrowdedNames(), group);
    }
    LoadUserCache();
    LoadGroupCache();
    ASSERT_EQ(gUserList.size(), 120u);
    // The maps as entry-by-entry insertion in database order makes them.
    std::map<std::string, std::string> byName;
    std::map<uint32_t, std::string> byUid;
    for (const UserRecord &user : gUserList) {
        byName[user.name] = user.gecos;
        byUid[user.uid] = user.gecos;
    }
    std::map<std::string, std::string> seenByName;
    for (const auto &entry : gUserByName) {
        EXPECT_EQ(entry.first, entry.second.name);
        seenByName[entry.first] = entry.second.gecos;
    }
    std::map<uint32_t, std::string> seenByUid;
    for (const auto &entry : gUserByUid) {
        EXPECT_EQ(entry.first, entry.second.uid);
        seenByUid[entry.first] = entry.second.gecos;
    }
    EXPECT_EQ(seenByName, byName);
    EXPECT_EQ(seenByUid, byUid);
    EXPECT_EQ(gUserByName.size(), 12u);
    EXPECT_EQ(gUserByUid.size(), 23u);
    // The walk of the map runs in byte order, as std::string orders.
    auto expected = byName.begin();
    for (const auto &entry : gUserByName)
        EXPECT_EQ(std::string(entry.first), (expected++)->first);

    // Groups: entry i is the i-th line with the user's gid as its gid.
    std::map<std::string, uint32_t> groupByName;
    std::map<uint32_t, std::string> groupByGid;
    for (const UserRecord &user : gUserList) {
        groupByName[user.name] = user.gid;
        groupByGid[user.gid] = user.name;
    }
    std::map<std::string, uint32_t> seenGroups;
    for (const auto &entry : gGroupByName)
        seenGroups[entry.first] = entry.second.gid;
    std::map<uint32_t, std::string> seenGids;
    for (const auto &entry : gGroupByGid)
        seenGids[entry.first] = entry.second.name;
    EXPECT_EQ(seenGroups, groupByName);
    EXPECT_EQ(seenGids, groupByGid);
}

// The list's sorts leave what std::stable_sort leaves: entries with equal
// keys in database order (gecos tells the entries apart).
TEST(AccountCaches, ListSortsAreStable)
{
    if (!InSandboxChild())
        return RunUnderSandbox("AccountCaches.ListSortsAreStable", CrowdedNames());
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
            expected.push_back({{user.name, user.uid}, user.gecos});
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const auto &a, const auto &b) { return c.less(a.first, b.first); });
        c.sort();
        std::vector<std::pair<Entry, std::string>> seen;
        for (const UserRecord &user : gUserList)
            seen.push_back({{user.name, user.uid}, user.gecos});
        EXPECT_EQ(seen, expected);
    }
}

TEST(AccountText, ReadsLikeAString)
{
    const std::string home = "/home/abc";
    UserRecord user{"abc", 1, 2, "", home, "/bin/sh"};
    EXPECT_TRUE(user.gecos.empty());
    EXPECT_EQ(user.dir.size(), 9u);
    EXPECT_STREQ(user.dir.c_str(), "/home/abc");
    EXPECT_TRUE(user.name == std::string("abc") && std::string("abc") == user.name);
    EXPECT_TRUE(user.name != "abd" && user.name < "abd" && !(user.name < "ab"));
    EXPECT_EQ(user.dir + "/.forward", "/home/abc/.forward");
    EXPECT_EQ(std::string(user.shell), "/bin/sh");

    // A copy shares the bytes; assigning a new text leaves the copy alone.
    UserRecord copy = user;
    EXPECT_EQ(copy.dir.c_str(), user.dir.c_str());
    user.dir = std::string("/elsewhere");
    EXPECT_EQ(copy.dir, "/home/abc");

    // Unsigned byte order, a prefix first.
    EXPECT_TRUE(AccountText("Zed") < AccountText("adm"));
    EXPECT_TRUE(AccountText("ab") < AccountText("abc"));
    EXPECT_TRUE(AccountText("zzz") < AccountText("\xA4\xA2"));
    EXPECT_TRUE(AccountText(static_cast<const char *>(nullptr)).empty());
}

TEST(AccountCaches, KeyedReadsAddDefaultsPresenceTestsDoNot)
{
    gUserByName.clear();
    gGroupByGid.clear();
    const std::string ghost = "ghost";
    EXPECT_EQ(gUserByName.count(ghost), 0u);
    EXPECT_TRUE(gUserByName.find(ghost) == gUserByName.end());
    EXPECT_TRUE(gUserByName.empty());
    const UserRecord &added = gUserByName[ghost];
    EXPECT_TRUE(added.name.empty() && added.dir.empty() && added.uid == 0 && added.gid == 0);
    EXPECT_EQ(gUserByName.count(ghost), 1u);
    EXPECT_EQ(gGroupByGid[777].name, "");
    EXPECT_EQ(gGroupByGid.size(), 1u);
    gUserByName.clear();
    gGroupByGid.clear();
}

} // namespace
