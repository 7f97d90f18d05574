// Faults from outside: a useradd killed mid-run, a log directory that is
// or becomes unwritable, and a full disk under the forwarding file. Each
// request still gets its whole page, and nothing is left half-written.
// The mounts live in a private mount namespace of the test process.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string kStaff = "quorvel ver.1.5 staff version ";
const std::string kUser = "quorvel ver.1.5 user version ";

bool EnterPrivateMounts()
{
    static int entered = -1;
    if (entered < 0)
        entered = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered == 1;
}

// Unmounts on the way out, before the sandbox below it is removed.
struct Mounted {
    std::string path;
    ~Mounted() { umount2(path.c_str(), MNT_DETACH); }
};

std::string MessagePage(const std::string &version, const std::string &message,
                        const std::string &cgi)
{
    return PageHeader(version) + message + "<BR>\n" + BackLink(cgi) + PageFooter();
}

// Every line of a passwd file has its seven fields and its line feed.
void ExpectWholeLines(const std::string &text)
{
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        EXPECT_EQ(std::count(line.begin(), line.end(), ':'), 6) << line;
        start = end == std::string::npos ? text.size() : end + 1;
    }
}

struct KilledCase {
    const char *label;
    const char *body;  // the wrapper's script after "root=..."
    bool changed;      // the account was made (or removed) before the kill
};

// A useradd killed before it wrote anything failed; one killed after
// it wrote the account made it, and the page and the log say so.
TEST(FaultTest, UseraddKilledMidRunIsToldByTheDatabase)
{
    const KilledCase cases[] = {
        {"before the change", "kill -9 $$\n", false},
        {"after the change", "/usr/sbin/useradd -P \"$root\" \"$@\"\nkill -9 $$\n", true},
    };
    for (const KilledCase &c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        box.WriteGroup("root:x:0:\nstaff:x:1500:\n");
        box.WriteGshadow("root:*::\nstaff:!::\n");
        std::string useradd = box.bin + "/useradd";
        WriteFile(useradd, "#!/bin/sh\nroot='" + box.root + "'\n" + c.body, 0755);
        box.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\nDEF_DIR=" + box.root + "/home\nUSERADD=" +
                        useradd + "\n");

        CgiResult result = RunCgi(box, kStaffProgram, CgiRequest::Post(
            "COMMAND=WILLBEADD&NAME=killed&PASS=pw&UID=2000&GID=staff&GCOS=K"
            "&DIR=" + box.root + "/home&SHELL=/bin/sh"));
        EXPECT_EQ(result.status, 0);
        ExpectWholeLines(ReadFile(box.etc + "/passwd"));
        EXPECT_FALSE(PathExists(box.etc + "/passwd.lock"));
        if (!c.changed) {
            EXPECT_EQ(result.out, MessagePage(kStaff, "ユーザーの登録に失敗しました。<BR>\n",
                                              "quorvel.cgi"));
            EXPECT_EQ(box.Log(), "");
            continue;
        }
        EXPECT_NE(result.out.find("<CAPTION><FONT SIZE=\"+2\">ユーザー登録しました。"),
                  std::string::npos) << result.out;
        EXPECT_NE(result.out.find("<TD COLSPAN=\"6\">useraddは失敗を報告しましたが、"
                                  "アカウントは登録されています。</TD>"),
                  std::string::npos) << result.out;
        EXPECT_EQ(box.Log().rfind("ADD,killed,192.0.2.1,", 0), 0u) << box.Log();
    }
}

// A userdel killed after it removed the account deleted it: the row says
// so and the line is written; one killed before it did nothing.
TEST(FaultTest, UserdelKilledMidRunIsToldByTheDatabase)
{
    const KilledCase cases[] = {
        {"before the change", "kill -9 $$\n", false},
        {"after the change", "/usr/sbin/userdel -P \"$root\" \"$@\"\nkill -9 $$\n", true},
    };
    for (const KilledCase &c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        box.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                        "killed:x:2000:2000::/home/killed:/bin/sh\n");
        box.WriteGroup("root:x:0:\nkilled:x:2000:\n");
        box.WriteShadow("root:*:19000:0:99999:7:::\nkilled:*:19000:0:99999:7:::\n");
        box.WriteGshadow("root:*::\nkilled:!::\n");
        std::string userdel = box.bin + "/userdel";
        WriteFile(userdel, "#!/bin/sh\nroot='" + box.root + "'\n" + c.body, 0755);
        box.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\nUSERDEL=" + userdel + "\n");

        CgiResult result =
            RunCgi(box, kStaffProgram, CgiRequest::Post("COMMAND=WILLBEDEL&NAME=killed"));
        EXPECT_EQ(result.status, 0);
        ExpectWholeLines(ReadFile(box.etc + "/passwd"));
        EXPECT_EQ(ReadFile(box.etc + "/passwd").find("\nkilled:") == std::string::npos,
                  c.changed);
        const std::string row = std::string("<TR BGCOLOR=\"#FFFFFF\"><TD>killed</TD><TD>") +
                                (c.changed ? "削除しました。" : "削除できませんでした") +
                                "</TD></TR>\n";
        EXPECT_NE(result.out.find(row), std::string::npos) << result.out;
        if (c.changed) {
            EXPECT_EQ(box.Log().rfind("DEL,killed,192.0.2.1,", 0), 0u) << box.Log();
        } else {
            EXPECT_EQ(box.Log(), "");
        }
    }
}

TEST(FaultTest, ReadOnlyLogDirectoryKeepsThePageAndWritesNothing)
{
    if (!EnterPrivateMounts())
        GTEST_SKIP() << "no private mount namespace (needs root)";
    // The same group registration, once with a writable and once with a
    // read-only working directory: the pages must not differ.
    std::string pages[2];
    for (int readOnly = 0; readOnly < 2; readOnly++) {
        Sandbox box;
        std::string groupadd = box.FakeCommand("groupadd", 0);
        box.WriteConfig("SYSTEMGID=999\nGROUPADD=" + groupadd + "\n");
        PlaceProgram(kStaffProgram, box.www);
        Mounted bound{box.www};
        ASSERT_EQ(mount(box.www.c_str(), box.www.c_str(), nullptr, MS_BIND, nullptr), 0);
        if (readOnly) {
            ASSERT_EQ(mount(nullptr, box.www.c_str(), nullptr,
                            MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        }
        CgiResult result = RunCgi(box, kStaffProgram,
                                  CgiRequest::Post("COMMAND=GP_WILLBEADD&GNAME=team&GID=2000"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(box.Recorded("groupadd").size(), 1u);
        pages[readOnly] = result.out;
        if (readOnly) {
            EXPECT_EQ(box.Log(), "");
        } else {
            EXPECT_EQ(box.Log().rfind("GADD,team,192.0.2.1,", 0), 0u);
        }
    }
    EXPECT_EQ(pages[1], pages[0]);
    EXPECT_EQ(pages[0].compare(pages[0].size() - PageFooter().size(), std::string::npos,
                               PageFooter()), 0);
}

TEST(FaultTest, LogDirectoryTurningReadOnlyDuringDeletionLosesOnlyLaterLines)
{
    if (!EnterPrivateMounts())
        GTEST_SKIP() << "no private mount namespace (needs root)";
    Sandbox box;
    box.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                    "taro:x:1000:1000::/home/taro:/bin/sh\n"
                    "jiro:x:1001:1000::/home/jiro:/bin/sh\n"
                    "saburo:x:1002:1000::/home/saburo:/bin/sh\n");
    // The second userdel makes the working directory read-only.
    std::string userdel = box.bin + "/userdel";
    WriteFile(userdel,
              "#!/bin/sh\n"
              "c='" + box.root + "/record/calls'\n"
              "n=$(($(cat \"$c\" 2>/dev/null || echo 0) + 1)); echo $n > \"$c\"\n"
              "[ $n -ne 2 ] || /bin/mount -o remount,bind,ro '" + box.www + "' || exit 3\n",
              0755);
    box.WriteConfig("SYSTEMUID=999\nUSERDEL=" + userdel + "\n");
    Mounted bound{box.www};
    ASSERT_EQ(mount(box.www.c_str(), box.www.c_str(), nullptr, MS_BIND, nullptr), 0);

    CgiResult result = RunCgi(box, kStaffProgram, CgiRequest::Post(
        "COMMAND=WILLBEDEL&NAME=taro&NAME=jiro&NAME=saburo"));
    EXPECT_EQ(result.status, 0);
    const std::string deleted = "</TD><TD>削除しました。</TD></TR>\n";
    for (const char *name : {"taro", "jiro", "saburo"})
        EXPECT_NE(result.out.find(std::string("<TD>") + name + deleted), std::string::npos) << name;
    EXPECT_EQ(result.out.compare(result.out.size() - PageFooter().size(), std::string::npos,
                                 PageFooter()), 0);
    const std::string log = box.Log();
    EXPECT_EQ(log.rfind("DEL,taro,192.0.2.1,", 0), 0u);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(log.back(), '\n');
}

TEST(FaultTest, FullDiskUnderTheForwardingFileLeavesNoPartialFile)
{
    if (!EnterPrivateMounts())
        GTEST_SKIP() << "no private mount namespace (needs root)";
    Sandbox box;
    const std::string home = box.root + "/home/alice";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    box.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                    "alice:x:1001:1001:Alice:" + home + ":/bin/sh\n");
    box.WriteGroup("root:x:0:\nalice:x:1001:\n");
    box.WriteShadow("root:*:19000:0:99999:7:::\n"
                    "alice:" + Crypt("secret1", "$6$faulttst$") + ":19000:0:99999:7:::\n");
    box.WriteConfig("DOMAIN=example.org\n");

    // A small tmpfs as alice's home, filled up to the last block.
    Mounted disk{home};
    ASSERT_EQ(mount("tmpfs", home.c_str(), "tmpfs", 0,
                    "size=64k,mode=0755,uid=1001,gid=1001"), 0);
    int fd = open((home + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);

    CgiResult result = RunCgi(box, kUserProgram, CgiRequest::Post(
        "COMMAND=FORWARD&NAME=alice&PASS=secret1&SELECT=SET&KEEP=1"
        "&EMAIL=alice-new%40elsewhere.example"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, MessagePage(kUser, ".forwardを開くことができませんでした。",
                                      "quorvel2.cgi"));
    // No file that holds a cut-off address, or none at all.
    EXPECT_FALSE(PathExists(home + "/.forward"));
    EXPECT_EQ(box.Log(), "");
}

}  // namespace
