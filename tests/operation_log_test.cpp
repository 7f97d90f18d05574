// The staff program's log lines: format, tags, odd names, and a log file
// that cannot or must not be written.
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"
#include "staff.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

// Installed as gClock in SetUp, so every logged time is this same moment; with TZ set to UTC it
// formats as the time written in the expected lines below.
time_t FixedClock()
{
    return 1704164640;  // 2024-01-02 03:04 UTC
}

class OperationLog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Setting TZ and then calling tzset makes local-time formatting use UTC whatever the
        // host's zone is, so the expected strings hold on any machine.
        setenv("TZ", "UTC", 1);
        tzset();
        gClock = FixedClock;
        // getcwd with a null buffer allocates the string, so it is copied and freed; TearDown
        // changes back to it so later tests do not keep running inside this sandbox's www
        // directory.
        char *cwd = getcwd(nullptr, 0);
        savedCwd = cwd;
        free(cwd);
        ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
        // Called after the chdir, so the directory it sees as current is the sandbox's www
        // directory.
        OpenWorkDirectory();
        // gCGIData is global: clearing it keeps keys set by an earlier test from reaching this
        // one.
        gCGIData.clear();
        gCGIData["REMOTE_ADDR"] = "192.0.2.1";
        log = sandbox.www + "/quorvel.log";
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(savedCwd.c_str()), 0);
    }
    Sandbox sandbox;
    std::string savedCwd, log;
};

// Only these five exact command values get a "TAG," prefix; any other value, including a lowercase
// or trailing-space variant and the empty string, gives a line that starts with the address.
TEST_F(OperationLog, EachCommandWritesItsTag)
{
    const struct {
        const char *command;
        const char *line;
    } cases[] = {
        {"WILLBEADD", "ADD,taro,192.0.2.1,2024/01/02 03:04\n"},
        {"TOBEMOD", "MOD,taro,192.0.2.1,2024/01/02 03:04\n"},
        {"WILLBEDEL", "DEL,taro,192.0.2.1,2024/01/02 03:04\n"},
        {"GP_WILLBEADD", "GADD,taro,192.0.2.1,2024/01/02 03:04\n"},
        {"GP_WILLBEDEL", "GDEL,taro,192.0.2.1,2024/01/02 03:04\n"},
        // No tag part for any other value, case and length count.
        {"willbeadd", "192.0.2.1,2024/01/02 03:04\n"},
        {"WILLBEADD ", "192.0.2.1,2024/01/02 03:04\n"},
        {"PASSWD", "192.0.2.1,2024/01/02 03:04\n"},
        {"", "192.0.2.1,2024/01/02 03:04\n"},
    };
    for (const auto &c : cases) {
        // Removed before each case so sandbox.Log() holds only this case's line and not the lines
        // of earlier cases.
        unlink(log.c_str());
        gCGIData["COMMAND"] = c.command;
        EXPECT_TRUE(WriteOperationLog("taro")) << c.command;
        EXPECT_EQ(sandbox.Log(), c.line) << c.command;
    }
}

// The name is written verbatim, with its commas, percent signs and markup; an empty or absent
// REMOTE_ADDR gives an empty address field between the two commas.
TEST_F(OperationLog, NameAndAddressAreWrittenUnchanged)
{
    gCGIData["COMMAND"] = "WILLBEADD";
    const struct {
        const char *name;
        const char *address;  // null: REMOTE_ADDR absent
        const char *line;
    } cases[] = {
        {"taro", "", "ADD,taro,,2024/01/02 03:04\n"},
        {"taro", nullptr, "ADD,taro,,2024/01/02 03:04\n"},
        {"ta,ro", "192.0.2.1", "ADD,ta,ro,192.0.2.1,2024/01/02 03:04\n"},
        {"", "192.0.2.1", "ADD,,192.0.2.1,2024/01/02 03:04\n"},
        {"山田%s<&>", "2001:db8::1", "ADD,山田%s<&>,2001:db8::1,2024/01/02 03:04\n"},
    };
    for (const auto &c : cases) {
        unlink(log.c_str());
        if (c.address)
            gCGIData["REMOTE_ADDR"] = c.address;
        else
            gCGIData.erase("REMOTE_ADDR");
        EXPECT_TRUE(WriteOperationLog(c.name));
        EXPECT_EQ(sandbox.Log(), c.line) << c.name;
    }
}

TEST_F(OperationLog, AppendsAndCreatesWithMode0640)
{
    // Under umask 022 a created file loses only group and other write, so a final mode of 0640
    // shows that the mode asked for at creation grants others nothing. The old mask is restored
    // before any assertion can end the test.
    mode_t savedMask = umask(022);
    gCGIData["COMMAND"] = "WILLBEDEL";
    EXPECT_TRUE(WriteOperationLog("a"));
    EXPECT_TRUE(WriteOperationLog("b"));
    umask(savedMask);
    EXPECT_EQ(sandbox.Log(), "DEL,a,192.0.2.1,2024/01/02 03:04\n"
                             "DEL,b,192.0.2.1,2024/01/02 03:04\n");
    struct stat st;
    // lstat rather than stat, so the mode and the S_ISREG check are those of the log entry itself,
    // not of anything it might point to.
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(OperationLog, LogThatCannotBeOpenedIsPassedOver)
{
    gCGIData["COMMAND"] = "WILLBEADD";
    // A directory at the log's path cannot be opened for writing; WriteOperationLog must report
    // false and not throw, so the request goes on.
    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
    EXPECT_FALSE(WriteOperationLog("taro"));
    rmdir(log.c_str());

    // A FIFO neither blocks the request nor gets the line.
    ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
    // Getting a return at all shows that the open did not wait for a reader on the FIFO.
    EXPECT_FALSE(WriteOperationLog("taro"));
    unlink(log.c_str());
}

TEST_F(OperationLog, SymlinkAtTheLogIsLeftUntouched)
{
    gCGIData["COMMAND"] = "WILLBEADD";
    std::string target = sandbox.root + "/target";
    WriteFile(target, "precious\n", 0600);
    // The log path is a link to a 0600 file outside www; the write must be refused, leaving both
    // the target's text and its mode unchanged.
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    EXPECT_FALSE(WriteOperationLog("taro"));
    EXPECT_EQ(ReadFile(target), "precious\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    unlink(log.c_str());

    // A dangling link does not create its target.
    std::string missing = sandbox.root + "/missing";
    ASSERT_EQ(symlink(missing.c_str(), log.c_str()), 0);
    EXPECT_FALSE(WriteOperationLog("taro"));
    EXPECT_FALSE(PathExists(missing));
}

// Each operation writes its line as soon as its command has succeeded:
// the line is in the log before any byte of its page or row goes out.
// The checks read the account databases, so this runs in a child that
// sees the sandbox's.
TEST_F(OperationLog, LineIsWrittenBeforeThePageOrRow)
{
    // Outside the sandboxed child, the parent only writes the sandbox's passwd and group and
    // reruns this same test through RunTestInSandbox; the cases below run in that child, where
    // SandboxChildRoot is non-null.
    if (SandboxChildRoot() == nullptr) {
        sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\ntaro:x:1001:1001::/home/taro:/bin/sh\n");
        sandbox.WriteGroup("root:x:0:\ndevs:x:1500:\n");
        EXPECT_TRUE(RunTestInSandbox(sandbox, "OperationLog.LineIsWrittenBeforeThePageOrRow"));
        return;
    }
    // Each case gives form fields naming a fake command that exits 0, the operation to call, a
    // piece of its output page or row, and the prefix its log line must have.
    const struct {
        const char *command;
        std::map<std::string, std::string> fields;
        std::function<void()> run;
        const char *marker;  // the text that the line must precede
        const char *line;
    } cases[] = {
        {"WILLBEADD", {{"NAME", "hanako"}, {"USERADD", sandbox.FakeCommand("useradd", 0)}},
         AddUser, "</HTML>", "ADD,hanako,"},
        {"TOBEMOD",
         {{"NAME", "taro"}, {"CHKSHELL", ""}, {"SHELL", "/bin/sh"},
          {"USERMOD", sandbox.FakeCommand("usermod", 0)}},
         ModifyUser, "</HTML>", "MOD,taro,"},
        {"GP_WILLBEADD", {{"GNAME", "grp"}, {"GROUPADD", sandbox.FakeCommand("groupadd", 0)}},
         AddGroup, "</HTML>", "GADD,grp,"},
        {"WILLBEDEL", {{"USERDEL", sandbox.FakeCommand("userdel", 0)}},
         [] { DeleteUsers("COMMAND=WILLBEDEL&NAME=taro"); },
         "<TD>taro</TD><TD>削除しました。</TD>", "DEL,taro,"},
        {"GP_WILLBEDEL", {{"GROUPDEL", sandbox.FakeCommand("groupdel", 0)}},
         [] { DeleteGroups("COMMAND=GP_WILLBEDEL&GNAME=devs"); },
         "<TD>devs</TD><TD>削除しました。</TD>", "GDEL,devs,"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        unlink(log.c_str());
        gCGIData = c.fields;
        gCGIData["COMMAND"] = c.command;
        gCGIData["REMOTE_ADDR"] = "192.0.2.1";
        gCGIData["SYSTEMUID"] = "500";
        gCGIData["SYSTEMGID"] = "500";
        RecordedPage recorded = RecordPage(
            [&] {
                c.run();
            },
            true);
        // For every recorded write whose first holds the marker, second must begin with the log
        // line; found makes sure at least one such write was recorded.
        bool found = false;
        for (const auto &write : recorded.writes) {
            if (write.first.find(c.marker) == std::string::npos)
                continue;
            found = true;
            EXPECT_EQ(write.second.rfind(c.line, 0), 0u) << write.second;
        }
        EXPECT_TRUE(found) << recorded.page;
    }
}

TEST_F(OperationLog, LongLinesOfConcurrentWritersNeverMix)
{
    // Lines far beyond any stdio buffer, from several processes at once.
    gCGIData["COMMAND"] = "WILLBEDEL";
    // Each line is 4 ("DEL,") + 20000 (name) + 1 + 9 (address) + 1 + 16 (time) characters plus its
    // newline, far past a stdio buffer, so a line written in pieces by two processes shows up as a
    // wrong length or a mix of letters.
    const int kWriters = 4, kLines = 40;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; w++) {
        pids.push_back(ForkChild([w] {
            // Writer w fills its name with the single letter 'a' + w, so any line holding two
            // different letters came from two writers.
            std::string name(20000, static_cast<char>('a' + w));
            for (int i = 0; i < kLines; i++)
                WriteOperationLog(name);
        }));
    }
    for (pid_t pid : pids) {
        const int status = WaitChild(pid);
        EXPECT_TRUE(ChildPassed(status)) << DescribeStatus(status);
    }
    std::string text = sandbox.Log();
    int lines = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(start, end - start);
        ASSERT_EQ(line.size(), 4 + 20000 + 1 + 9 + 1 + 16u);
        // line[4] is the first letter of the name; rebuilding the whole line from that one letter
        // fails if any other writer's letter got in.
        char c = line[4];
        EXPECT_EQ(line, "DEL," + std::string(20000, c) + ",192.0.2.1,2024/01/02 03:04");
        lines++;
        start = end + 1;
    }
    // 4 writers × 40 lines = 160 lines, so no line was lost or merged into another.
    EXPECT_EQ(lines, kWriters * kLines);
}

}  // namespace
