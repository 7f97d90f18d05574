// Time stamp, salt and the lock file.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cgi.h"
#include "harness.h"
#include "machine_hash.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

time_t gFakeNow = 0;
time_t FakeClock() { return gFakeNow; }

// gClock returns gFakeNow for the object's lifetime. The destructor installs a clock reading
// time(nullptr), so a test that fails midway still leaves real time for the next one.
struct FakeTime {
    explicit FakeTime(time_t now) { gFakeNow = now; gClock = FakeClock; }
    ~FakeTime() { gClock = [] { return time(nullptr); }; }
};

TEST(Salt, NewPasswordsGetTheMachinesMethod)
{
    FakeTime clock(1000000000);
    const std::string hash = HashNewPassword("LongPassw0rd12");
    EXPECT_TRUE(IsMachineHash("LongPassw0rd12", hash));
    EXPECT_NE(Crypt("LongPass", hash), hash);  // every character counts
    // The fake clock fixes the second, so the two hashes differing shows the salt is not taken
    // from the time alone.
    EXPECT_NE(HashNewPassword("LongPassw0rd12"), hash);  // same second, own salt
}

TEST(TimeStamp, LocalTimeToTheMinute)
{
    // TZ is set and tzset called so the local time is known. Seconds are dropped, not rounded:
    // 1041584759 is 09:05:59 and still prints 09:05. JST-9 is nine hours east of UTC, so epoch 0
    // prints 09:00.
    setenv("TZ", "UTC", 1);
    tzset();
    const struct {
        time_t now;
        const char *stamp;
    } cases[] = {{0, "1970/01/01 00:00"},
                 {1041584700, "2003/01/03 09:05"},  // 2003-01-03 09:05:00
                 {1041584759, "2003/01/03 09:05"},
                 {1735689599, "2024/12/31 23:59"}};
    for (const auto &c : cases) {
        FakeTime clock(c.now);
        EXPECT_EQ(FormatCurrentTime(), c.stamp) << c.now;
    }
    setenv("TZ", "JST-9", 1);
    tzset();
    FakeTime clock(0);
    EXPECT_EQ(FormatCurrentTime(), "1970/01/01 09:00");
    unsetenv("TZ");
    tzset();
}

// Every wait between tries is counted; it then sleeps for real, or runs
// gDuringWait in place of the sleep when a test sets one.
std::vector<unsigned> gWaits;
std::function<void()> gDuringWait;

unsigned CountedSleep(unsigned seconds)
{
    gWaits.push_back(seconds);
    if (gDuringWait) {
        gDuringWait();
        return 0;
    }
    return sleep(seconds);
}

class LockFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The tests look for lock_file.lck relative to the sandbox's www directory. The old
        // directory is kept as a descriptor so TearDown can return there with fchdir.
        saved = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
        OpenWorkDirectory();
        gWaits.clear();
        gDuringWait = nullptr;
        gLockSleep = CountedSleep;
    }
    void TearDown() override
    {
        gLockSleep = sleep;
        gDuringWait = nullptr;
        EXPECT_EQ(fchdir(saved), 0);
        close(saved);
    }
    ErrorCode Raised(void (*fn)())
    {
        try {
            fn();
        } catch (ErrorCode code) {
            return code;
        }
        return ErrorCode::DumpDone;  // stands for "nothing raised"
    }
    Sandbox sandbox;
    int saved = -1;
};

TEST_F(LockFile, TakeReleaseAndTakeAgain)
{
    // With umask 0 the file mode is exactly what LockDataFile requests, so the 0600 checked below
    // is its own choice.
    umask(0);
    ASSERT_EQ(Raised(LockDataFile), ErrorCode::DumpDone);
    umask(022);
    struct stat st;
    ASSERT_EQ(stat("lock_file.lck", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    UnlockDataFile();
    EXPECT_FALSE(PathExists("lock_file.lck"));
    ASSERT_EQ(Raised(LockDataFile), ErrorCode::DumpDone);
    UnlockDataFile();
    // A free lock is taken at the first try, without a wait.
    EXPECT_TRUE(gWaits.empty());
}

TEST_F(LockFile, BusyLockCostsTwoTriesThenCode3)
{
    // A lock file placed by someone else makes every try fail: two one-second waits, then
    // LockBusy. That file is neither removed nor changed, and gLockFd stays -1. gDuringWait is
    // unset, so the waits are real sleeps, hence the 1.9-second lower bound.
    WriteFile("lock_file.lck", "left behind", 0644);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Raised(LockDataFile), ErrorCode::LockBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(gWaits, (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(ReadFile("lock_file.lck"), "left behind");
    EXPECT_EQ(gLockFd, -1);
}

TEST_F(LockFile, LockFreedDuringTheWaitIsTaken)
{
    WriteFile("lock_file.lck", "", 0600);
    // The first wait removes the file, so the next try succeeds after exactly one wait.
    gDuringWait = [] { unlink("lock_file.lck"); };
    ASSERT_EQ(Raised(LockDataFile), ErrorCode::DumpDone);
    EXPECT_EQ(gWaits, (std::vector<unsigned>{1}));
    EXPECT_GE(gLockFd, 0);
    EXPECT_TRUE(PathExists("lock_file.lck"));
    UnlockDataFile();
}

TEST_F(LockFile, DeleteLockFile)
{
    WriteFile("lock_file.lck", "", 0600);
    // The first call removes the file; the second has nothing to remove and raises
    // LockDeleteFailed.
    EXPECT_EQ(Raised(DeleteLockFile), ErrorCode::DumpDone);
    EXPECT_FALSE(PathExists("lock_file.lck"));
    EXPECT_EQ(Raised(DeleteLockFile), ErrorCode::LockDeleteFailed);
}

} // namespace
