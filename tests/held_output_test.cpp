// A caller's full stdout or stderr pipe stalls only its own request: the
// turns are released before anything is written to them. A change whose
// page can't be built for want of memory is logged all the same. A
// self-service change is decided and made in the account's turn.
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string kStaff = "quorvel ver.1.5 staff version ";
const std::string kUser = "quorvel ver.1.5 user version ";

#if defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;  // its shadow memory needs far more address space
#else
const bool kSanitized = false;
#endif

std::string UserMessage(const std::string &html)
{
    return PageHeader(kUser) + html + "<BR>\n" + BackLink("quorvel2.cgi") + PageFooter();
}

size_t Count(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size())
        n++;
    return n;
}

// A pipe filled to the brim by non-blocking writes; its writer blocks
// again, so the next write to it waits until the test drains it.
struct FullPipe {
    int read = -1, write = -1;
    size_t filled = 0;
    FullPipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        read = fds[0];
        write = fds[1];
        fcntl(write, F_SETFL, O_NONBLOCK);
        const std::string filler(4096, 'f');
        ssize_t n;
        while ((n = ::write(write, filler.data(), filler.size())) > 0)
            filled += static_cast<size_t>(n);
        fcntl(write, F_SETFL, 0);
        fcntl(read, F_SETFL, O_NONBLOCK);
    }
    ~FullPipe()
    {
        close(read);
        close(write);
    }
};

// A request run in a process of its own, which the test waits for
// later; its page and status come back through a file.
struct Background {
    pid_t pid = -1;
    std::string resultFile;
    std::optional<int> status;  // once it has ended
    Background(const Sandbox &sandbox, const std::string &program, const CgiRequest &request)
        : resultFile(sandbox.root + "/background")
    {
        pid = ForkChild([&] {
            const CgiResult result = RunCgi(sandbox, program, request);
            WriteFile(resultFile, std::to_string(result.status) + "\n" + result.out);
        });
    }
    ~Background()
    {
        if (!status)
            StopChild(pid);  // with its program and what that started
    }
    bool Running()
    {
        if (!status)
            status = PollChild(pid);
        return !status;
    }
    // Drains pipe until the request has ended; returns what it read past
    // the filler, and the page.
    std::string Finish(FullPipe &pipe, std::string &page)
    {
        std::string drained;
        char buffer[65536];
        bool ended = false;
        while (true) {
            ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
            if (n > 0) {
                drained.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (ended)
                break;
            ended = !Running();
            usleep(10000);
        }
        EXPECT_TRUE(ChildPassed(*status)) << DescribeStatus(*status);
        const std::string text = ReadFile(resultFile);
        page = text.substr(text.find('\n') + 1);
        return drained.substr(std::min(pipe.filled, drained.size()));
    }
};

// Waits until ready() holds, for a minute at most (a hang, not a pace).
bool WaitUntil(const std::function<bool()> &ready)
{
    for (int i = 0; i < 6000; i++) {
        if (ready())
            return true;
        usleep(10000);
    }
    return false;
}

// True when another process holds byte of file with a byte-range lock.
bool IsByteLocked(const std::string &file, off_t byte)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock range = {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    const bool locked = fcntl(fd, F_GETLK, &range) == 0 && range.l_type != F_UNLCK;
    close(fd);
    return locked;
}

// True when nobody holds the whole-file lock of file (taken and let go).
bool IsFlockFree(const std::string &file)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

TEST(HeldOutput, WrongGuessWithAFullStderrKeepsNoHolderOut)
{
    Sandbox sandbox;
    sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\ntarget:x:1500:1500::/home/target:/bin/sh\n");
    sandbox.WriteShadow("target:" + Crypt("Target-1", "$6$saltsalt$") + ":19000:0:99999:7:::\n");
    sandbox.WriteConfig("USERMOD=" + sandbox.FakeCommand("usermod", 0) + "\n");
    auto change = [](const std::string &pass) {
        return CgiRequest::Post("COMMAND=PASSWD&NAME=target&PASS=" + pass + "&NEWPASS=Fresh-p9");
    };
    FullPipe pipe;
    ASSERT_GT(pipe.filled, 0u);
    CgiRequest guess = change("wrong-1");
    guess.stderrFd = pipe.write;
    Background guesser(sandbox, kUserProgram, guess);
    // The guess holds the account's turn for its second.
    ASSERT_TRUE(WaitUntil([&] { return IsByteLocked(sandbox.www + "/account_turn.lck", 1500); }));
    const CgiResult holder = RunCgi(sandbox, kUserProgram, change("Target-1"));
    EXPECT_EQ(holder.out, UserMessage("パスワードを変更しました"));
    EXPECT_TRUE(guesser.Running());  // still writing its line
    std::string page;
    const std::string err = guesser.Finish(pipe, page);
    EXPECT_EQ(page, UserMessage("アカウント(target)のパスワードが正しくありません。"));
    EXPECT_EQ(err, "quorvel2: authentication failure; user=target rhost=192.0.2.1\n");
    EXPECT_EQ(sandbox.Recorded("usermod").size(), 1u);
}

// How many processes have file open.
size_t Openers(const std::string &file)
{
    size_t count = 0;
    DIR *proc = opendir("/proc");
    while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
        DIR *dir = opendir(fds.c_str());
        while (struct dirent *fd = dir ? readdir(dir) : nullptr) {
            char target[4096];
            const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target);
            count += n > 0 && std::string(target, static_cast<size_t>(n)) == file;
        }
        if (dir)
            closedir(dir);
    }
    if (proc)
        closedir(proc);
    return count;
}

// The second of two password changes of one account waits for the
// first's turn, which lasts until its usermod has written the new hash:
// it is decided against that hash, so its old password no longer serves.
TEST(AccountTurn, SecondChangeIsDecidedOnTheFirstsNewHash)
{
    Sandbox sandbox;
    const std::string home = sandbox.root + "/home/alice";
    sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\nalice:x:1500:1500::" + home +
                        ":/bin/sh\n");
    const std::string shadow = sandbox.etc + "/shadow";
    sandbox.WriteShadow("alice:" + Crypt("Alice-pw1", "$6$saltsalt$") + ":19000:0:99999:7:::\n");
    const std::string record = sandbox.FakeCommand("record", 0);
    const std::string usermod = sandbox.bin + "/usermod";
    const std::string go = sandbox.root + "/go", started = sandbox.root + "/started";
    // usermod -p HASH NAME: tells it started, waits (a minute at most) for
    // the test, then writes the hash as shadow-utils does, by a new file.
    WriteFile(usermod,
              "#!/bin/sh\n: > '" + started + "'\n"
              "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
              "awk -F: -v OFS=: -v n=\"$3\" -v h=\"$2\" '$1 == n { $2 = h } 1' '" + shadow +
                  "' > '" + shadow + ".new'\n"
              "mv '" + shadow + ".new' '" + shadow + "'\n"
              "exec '" + record + "' \"$@\"\n",
              0755);
    sandbox.WriteConfig("USERMOD=" + usermod + "\n");
    auto change = [](const std::string &newPass) {
        return CgiRequest::Post("COMMAND=PASSWD&NAME=alice&PASS=Alice-pw1&NEWPASS=" + newPass);
    };
    Background first(sandbox, kUserProgram, change("First-p1"));
    ASSERT_TRUE(WaitUntil([&] { return PathExists(started); }));
    // Let the first go on once the second waits for the turn with it.
    const std::string turnFile = sandbox.www + "/account_turn.lck";
    // A process, not a thread: RunCgi forks, and a child forked beside a
    // running thread may hang on a lock that thread held.
    const pid_t release = ForkChild([&] {
        WaitUntil([&] { return Openers(turnFile) >= 2; });
        WriteFile(go, "");
    });
    const CgiResult second = RunCgi(sandbox, kUserProgram, change("Second-1"));
    EXPECT_TRUE(ChildPassed(WaitChild(release)));
    EXPECT_EQ(second.out, UserMessage("アカウント(alice)のパスワードが正しくありません。"));
    EXPECT_TRUE(WaitUntil([&] { return !first.Running(); }));
    const std::string result = ReadFile(first.resultFile);
    EXPECT_EQ(result.substr(result.find('\n') + 1), UserMessage("パスワードを変更しました"));
    ASSERT_EQ(sandbox.Recorded("record").size(), 1u);
    const std::string hash = sandbox.Recorded("record")[0].at(1);
    EXPECT_EQ(Crypt("First-p1", hash), hash);
    EXPECT_EQ(ReadFile(shadow).find("alice:" + hash + ":"), 0u) << ReadFile(shadow);
}

// A usermod that tells when it started, then writes 300 KB to stderr.
std::string LoudUsermod(const Sandbox &sandbox)
{
    const std::string path = sandbox.bin + "/usermod";
    WriteFile(path,
              "#!/bin/sh\ntouch '" + sandbox.root + "/started-'\"$2\"\n"
              "head -c 300000 /dev/zero | tr '\\0' a >&2\n",
              0755);
    return path;
}

void FillTwoUsers(const Sandbox &sandbox, const std::string &usermod)
{
    sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                        "u1:x:1001:1001::/home/u1:/bin/sh\nu2:x:1002:1002::/home/u2:/bin/sh\n");
    sandbox.WriteConfig("SYSTEMUID=999\nUSERMOD=" + usermod + "\n");
}

TEST(HeldOutput, LoudCommandWithAFullStderrKeepsNoOtherChangeOut)
{
    Sandbox sandbox;
    FillTwoUsers(sandbox, LoudUsermod(sandbox));
    FullPipe pipe;
    CgiRequest first = CgiRequest::Post("COMMAND=TOBEMOD&NAME=u1&CHKGCOS=1&GCOS=x");
    first.stderrFd = pipe.write;
    Background loud(sandbox, kStaffProgram, first);
    ASSERT_TRUE(WaitUntil([&] { return PathExists(sandbox.root + "/started-x"); }));
    const CgiResult second =
        RunCgi(sandbox, kStaffProgram, CgiRequest::Post("COMMAND=TOBEMOD&NAME=u2&CHKGCOS=1&GCOS=y"));
    EXPECT_NE(second.out.find("ユーザー情報を変更しました。"), std::string::npos) << second.out;
    std::string page;
    const std::string err = loud.Finish(pipe, page);
    EXPECT_NE(page.find("ユーザー情報を変更しました。"), std::string::npos) << page;
    // The first 64 KiB of the command's output, after the request.
    EXPECT_EQ(err, "quorvel: usermod: " + std::string(64 * 1024, 'a') + "\n");
    EXPECT_EQ(Count(sandbox.Log(), "MOD,"), 2u);
}

TEST(HeldOutput, TurnIsFreeAndTheLineWrittenBeforeThePageGoesOut)
{
    Sandbox sandbox;
    FillTwoUsers(sandbox, sandbox.FakeCommand("usermod", 0));
    FullPipe pipe;
    CgiRequest change = CgiRequest::Post("COMMAND=TOBEMOD&NAME=u1&CHKGCOS=1&GCOS=x");
    change.stdoutFd = pipe.write;
    Background blocked(sandbox, kStaffProgram, change);
    ASSERT_TRUE(WaitUntil([&] { return sandbox.Log().find("MOD,u1,") != std::string::npos; }));
    // The page waits for the pipe; the turn does not.
    EXPECT_TRUE(WaitUntil([&] { return IsFlockFree(sandbox.www + "/staff_turn.lck"); }));
    EXPECT_TRUE(blocked.Running());
    std::string page;
    const std::string out = blocked.Finish(pipe, page);
    EXPECT_EQ(out.rfind(PageHeader(kStaff), 0), 0u);
    EXPECT_NE(out.find("ユーザー情報を変更しました。"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - PageFooter().size()), PageFooter());
}

TEST(HeldOutput, ChangeMadeUnderAMemoryLimitIsLoggedAndToldAsMade)
{
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer build can't run under a small address-space limit";
    Sandbox sandbox;
    FillTwoUsers(sandbox, sandbox.FakeCommand("usermod", 0));
    // An 8 MB comment whose box is not ticked: only the page shows it.
    const std::string body = "COMMAND=TOBEMOD&NAME=u1&CHKSHELL=1&SHELL=%2Fbin%2Fsh&GCOS=" +
                             std::string(8000000, 'c');
    const std::string kNoData = "CGIのエラーです。データの長さが設定されていません。";
    const std::string kMadeShort = "変更を行いましたが、メモリーが足りないため、結果を表示できませんでした。";
    size_t ran = 0, shortPages = 0;
    for (unsigned long mib = 60; mib <= 200; mib += 5) {
        for (bool readerGone : {false, true}) {
            SCOPED_TRACE(std::to_string(mib) + " MiB" + (readerGone ? ", reader gone" : ""));
            CgiRequest request = CgiRequest::Post(body);
            request.addressSpaceLimit = mib << 20;
            request.stdoutReaderGone = readerGone;
            const size_t before = sandbox.Recorded("usermod").size();
            const CgiResult result = RunCgi(sandbox, kStaffProgram, request);
            const bool changed = sandbox.Recorded("usermod").size() > before;
            ran += changed;
            // Wherever usermod ran, its line is there; nowhere else.
            EXPECT_EQ(Count(sandbox.Log(), "MOD,u1,"), ran);
            if (readerGone)
                continue;
            if (changed) {
                EXPECT_EQ(result.out.find(kNoData), std::string::npos);
                const bool whole = result.out.find("ユーザー情報を変更しました。") != std::string::npos;
                const bool made = result.out.find(kMadeShort) != std::string::npos;
                EXPECT_TRUE(whole != made) << result.out.substr(0, 2000);
                shortPages += made;
            }
        }
    }
    // The sweep reached both sides: changes made, and some of them with
    // no room left for their page.
    EXPECT_GT(ran, 0u);
    RecordProperty("short_pages", static_cast<int>(shortPages));
}

}  // namespace
