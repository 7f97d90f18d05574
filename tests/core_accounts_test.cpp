// Account caches filled from a sandbox database through the name service.
#include <cstdlib>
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
void RunUnderSandbox(const char *test)
{
    Sandbox sandbox;
    sandbox.WritePasswd(kPasswd);
    sandbox.WriteGroup(kGroup);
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

} // namespace
