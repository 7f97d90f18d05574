// What a caller of the set-user-ID programs controls: the working
// directory and the files renamed or linked into it, the client address
// that reaches the log, and the size of the request.
#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"

// Defined outside the anonymous namespace, so these constants have external linkage.
const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

const std::string kStaff = "quorvel ver.1.5 staff version ";
const std::string kUser = "quorvel ver.1.5 user version ";
// alice's uid and gid, also used as the owner of one refused caller directory.
const uid_t kUid = 4243;

std::string MessagePage(const std::string &version, const std::string &message,
                        const std::string &cgi)
{
    return PageHeader(version) + message + "<BR>\n" + BackLink(cgi) + PageFooter();
}

// kUntrustedDir is the refusal for a working directory with the wrong owner or mode. kNoData is
// the page body expected both for an oversized body and for a failed allocation. kCancelled is the
// complete page for a served forwarding reset.
const std::string kUntrustedDir =
    "作業ディレクトリはrootの所有で、所有者だけが書き込めるようにしてください。";
const std::string kNoData = "CGIのエラーです。データの長さが設定されていません。\n";
const std::string kCancelled = MessagePage(kUser, "転送設定を取り消しました。", "quorvel2.cgi");

// Same listing as in the start-up tests: dot-files and the two program binaries are left out, and
// an unopenable directory gives an empty set.
std::set<std::string> Entries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        // The programs themselves, placed there to run.
        if (name[0] != '.' && name != "quorvel" && name != "quorvel2")
            names.insert(name);
    }
    closedir(d);
    return names;
}

// One account, alice, with a password and a home inside the sandbox.
class UntrustedCaller : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const std::string home = sandbox.root + "/home/alice";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), kUid, kUid), 0);
        const std::string id = std::to_string(kUid);
        sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                            "alice:x:" + id + ":" + id + ":Alice:" + home + ":/bin/sh\n");
        sandbox.WriteGroup("root:x:0:\nalice:x:" + id + ":\n");
        sandbox.WriteShadow("root:*:19000:0:99999:7:::\n"
                            "alice:" + Crypt("Alice-pw1", "$6$saltsalt$") +
                            ":19000:0:99999:7:::\n");
        // usermod names a recording command that exits 0, so successful password changes can be
        // counted.
        usermod = sandbox.FakeCommand("usermod", 0);
        sandbox.WriteConfig("USERMOD=" + usermod + "\nDOMAIN=example.jp\n");
    }
    CgiResult Run(const std::string &program, const CgiRequest &request)
    {
        CgiResult result = RunCgi(sandbox, program, request);
        EXPECT_EQ(result.status, 0);
        return result;
    }
    // Puts a chosen client address into a forwarding-reset request, whose log line carries that
    // address.
    static CgiRequest Cancel(const std::string &address)
    {
        CgiRequest request =
            CgiRequest::Post("COMMAND=FORWARD&NAME=alice&PASS=Alice-pw1&SELECT=RESET");
        request.remoteAddr = address;
        return request;
    }
    static CgiRequest ChangePassword()
    {
        return CgiRequest::Post("COMMAND=PASSWD&NAME=alice&PASS=Alice-pw1&NEWPASS=New-pw12");
    }
    Sandbox sandbox;
    std::string usermod;
};

TEST_F(UntrustedCaller, WorkingDirectoryOthersMayWriteIsRefused)
{
    // The chain: a request logs a line the caller chose into a directory of
    // theirs, the root-owned log is renamed to cfg_file.cfg there, and the
    // next request runs the command it names as root.
    const std::string evil = sandbox.FakeCommand("evil", 0);
    // A client address carrying newlines. Written verbatim, it would put configuration lines into
    // the log, with the final "#" turning the rest of its own line into a comment.
    const std::string injected = "x\nUSERMOD=" + evil + "\nUSERADD=" + evil + "\n#";
    const struct {
        const char *label;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"owned by a user", kUid, 0755},
        {"writable by all", 0, 0777},
        {"sticky and writable by all", 0, 01777},
        {"writable by the group", 0, 0775},
    };
    // Each case gets a fresh directory, created 0700 and then given its owner (group 0) and mode.
    // A directory owned by kUid, or writable by others or by the group, sticky bit or not, must be
    // refused.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dir = sandbox.root + "/caller" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        CgiRequest log = Cancel(injected);
        log.workDir = dir;
        EXPECT_EQ(Run(kUserProgram, log).out,
                  MessagePage(kUser, kUntrustedDir, "quorvel2.cgi"));
        // Nothing may be written into a refused directory.
        EXPECT_TRUE(Entries(dir).empty());

        // As after the rename: a root-owned configuration naming evil.
        WriteFile(dir + "/cfg_file.cfg", "USERMOD=" + evil + "\nUSERADD=" + evil + "\n");
        CgiRequest change = ChangePassword();
        change.workDir = dir;
        EXPECT_EQ(Run(kUserProgram, change).out,
                  MessagePage(kUser, kUntrustedDir, "quorvel2.cgi"));
        // A staff request to add a uid-0 account. It must be refused by the directory check like
        // the user program's requests.
        CgiRequest add = CgiRequest::Post(
            "COMMAND=WILLBEADD&NAME=mallory&PASS=x&UID=0&GID=root&GCOS=&DIR=/root&SHELL=/bin/sh");
        add.workDir = dir;
        EXPECT_EQ(Run(kStaffProgram, add).out,
                  MessagePage(kStaff, kUntrustedDir, "quorvel.cgi"));
        // Only the configuration the test wrote remains, and evil is never run in any case.
        EXPECT_EQ(Entries(dir), std::set<std::string>{"cfg_file.cfg"});
    }
    EXPECT_TRUE(sandbox.Recorded("evil").empty());

    // The same requests in the root-owned directory of the install.
    EXPECT_EQ(Run(kUserProgram, Cancel(injected)).out, kCancelled);
    // In the install's directory the same request is served. The log then holds exactly one line,
    // and evil's path does not appear in it.
    const std::string log = sandbox.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find(evil), std::string::npos) << log;
    EXPECT_NE(Run(kUserProgram, ChangePassword()).out.find("パスワードを変更しました"),
              std::string::npos);
    // The password change in the install directory runs the configured usermod once, and evil
    // never.
    EXPECT_EQ(sandbox.Recorded("usermod").size(), 1u);
    EXPECT_TRUE(sandbox.Recorded("evil").empty());
}

TEST_F(UntrustedCaller, HardLinkedConfigurationAndLogAreNotUsed)
{
    const std::string evil = sandbox.FakeCommand("evil", 0);
    const std::string elsewhere = sandbox.root + "/elsewhere.cfg";
    WriteFile(elsewhere, "USERMOD=" + evil + "\n");
    const std::string config = sandbox.www + "/cfg_file.cfg";
    unlink(config.c_str());
    // The configuration is now a second name for a file outside the working directory. A
    // configuration with more than one link is refused before any command runs or any line is
    // logged.
    ASSERT_EQ(link(elsewhere.c_str(), config.c_str()), 0);
    EXPECT_EQ(Run(kUserProgram, ChangePassword()).out,
              MessagePage(kUser,
                          "設定ファイル(cfg_file.cfg)にほかの名前(ハードリンク)があっては"
                          "いけません。",
                          "quorvel2.cgi"));
    EXPECT_TRUE(sandbox.Recorded("evil").empty());
    EXPECT_EQ(sandbox.Log(), "");

    // A log with a second name is left as it is; the line goes to stderr.
    sandbox.WriteConfig("USERMOD=" + usermod + "\n");
    const std::string precious = sandbox.root + "/precious";
    WriteFile(precious, "root:x:0:0::/root:/bin/sh\n", 0640);
    // The log name becomes a hard link to precious. The program must not append to a log with
    // other names, so precious keeps its content, the request still succeeds, and the line goes to
    // stderr with the reason.
    ASSERT_EQ(link(precious.c_str(), (sandbox.www + "/quorvel.log").c_str()), 0);
    CgiResult result = Run(kUserProgram, Cancel("192.0.2.9"));
    EXPECT_EQ(result.out, kCancelled);
    EXPECT_EQ(ReadFile(precious), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_NE(result.err.find("quorvel.log: has other names (hard links): line not logged: "
                              "FORD,alice,192.0.2.9,"),
              std::string::npos)
        << result.err;
}

TEST_F(UntrustedCaller, LostLogLineGoesToStderrWithItsReason)
{
    // A directory where the log should be makes the log impossible to open. The request must still
    // succeed, with the reason and the lost line on stderr.
    ASSERT_EQ(mkdir((sandbox.www + "/quorvel.log").c_str(), 0755), 0);
    CgiResult result = Run(kUserProgram, Cancel("192.0.2.9"));
    EXPECT_EQ(result.out, kCancelled);
    EXPECT_NE(result.err.find("quorvel.log: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("line not logged: FORD,alice,192.0.2.9,"), std::string::npos)
        << result.err;
}

TEST_F(UntrustedCaller, ClientAddressMakesNoLineAndNoField)
{
    const struct {
        const char *address;
        const char *logged;
    } cases[] = {
        {"192.0.2.1\nCPAS,root,192.0.2.1,2024/01/01 00:00", "192.0.2.1?CPAS?root?192.0.2.1?2024?01?01?00:00"},
        {"192.0.2.1\r\nX", "192.0.2.1??X"},
        {"192.0.2.1,,evil", "192.0.2.1??evil"},
        {"a b\t\"<>'", "a?b?????"},
        {"\xa4\xa2", "??"},
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8::1", "2001:db8::1"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"fe80::a-b_c%en_1", "fe80::a-b_c%en_1"},
        {"", ""},
    };
    for (const auto &c : cases) {
        unlink((sandbox.www + "/quorvel.log").c_str());
        EXPECT_EQ(Run(kUserProgram, Cancel(c.address)).out, kCancelled);
        const std::string log = sandbox.Log();
        const std::string head = std::string("FORD,alice,") + c.logged + ",";
        // The log must be exactly the head, a 16-character time stamp and a newline, 17 characters
        // more than the head. An empty address leaves an empty field.
        EXPECT_TRUE(log.size() == head.size() + 17 && log.rfind(head, 0) == 0 &&
                    IsTimeStamp(log.substr(head.size(), 16)) && log.back() == '\n')
            << c.address << " gave " << log;
    }
}

#if defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;  // its shadow memory needs far more address space
#else
const bool kSanitized = false;
#endif

// 256 MiB of address space (256 << 20 bytes), the limit the size tests run under.
const unsigned long kAddressSpace = 256ul << 20;

TEST_F(UntrustedCaller, OversizedBodyIsRefusedUnread)
{
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer build can't run under a small address-space limit";
    // A 100 MiB body under a 256 MiB address-space limit. Each program must answer with the
    // kNoData page, under 1 MiB of output.
    CgiRequest request = CgiRequest::Post("COMMAND=WILLBEDEL&" +
                                          std::string(100u << 20, 'x'));
    request.addressSpaceLimit = kAddressSpace;
    const struct {
        const char *program;
        const std::string &version;
        const char *cgi;
    } programs[] = {{kStaffProgram, kStaff, "quorvel.cgi"}, {kUserProgram, kUser, "quorvel2.cgi"}};
    for (const auto &p : programs) {
        CgiResult result = Run(p.program, request);
        EXPECT_LT(result.out.size(), 1u << 20);
        EXPECT_EQ(result.out, MessagePage(p.version, kNoData, p.cgi));
    }
}

TEST_F(UntrustedCaller, MemoryFailureGivesThePageOfCode2)
{
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer build can't run under a small address-space limit";
    // Within the body limit, but a million names don't fit the map.
    std::string body;
    // Pairs "n0=&", "n1=&" and so on are added until the body is within 16 bytes of 8 MiB. Under
    // an 80 MiB limit, storing them all fails, and the staff program must answer with the kNoData
    // page and exit 0.
    for (int i = 0; body.size() < (8u << 20) - 16; i++)
        body += "n" + std::to_string(i) + "=&";
    CgiRequest request = CgiRequest::Post(body);
    request.addressSpaceLimit = 80ul << 20;
    CgiResult result = Run(kStaffProgram, request);
    EXPECT_EQ(result.out, MessagePage(kStaff, kNoData, "quorvel.cgi"));
}

// A million pairs of distinct names in an 8 MiB body: what the request
// holds grows with its bytes, not with its pairs. Peaks measured from a
// fresh exec, as a web server starts the programs.
TEST_F(UntrustedCaller, MillionPairsPeakWithinFiveTimesTheBody)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's shadow memory is counted in the peak: not measured";
    const size_t kBody = 8u << 20;
    static const char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string pairs;
    // Each pair is "&", four base-62 characters of i (lowest first) and "=vv", 8 bytes in all.
    // Every i is below 62^4, so all 999,999 names are distinct. That makes 7,999,992 bytes; with
    // the 15 of COMMAND=DEFAULT the total is 8,000,007, within 8 MiB (8,388,608).
    for (size_t i = 1; i < 1000000; i++) {
        pairs += '&';
        for (size_t n = i, k = 0; k < 4; k++, n /= 62)
            pairs += kChars[n % 62];
        pairs += "=vv";
    }
    const struct {
        const char *program, *page;
    } cases[] = {
        {kStaffProgram, "<TH NOWRAP>ユーザー</TH>"},
        {kUserProgram, "<IMG SRC=\"logo.gif\">"},
    };
    const std::string peakFile = sandbox.root + "/peak";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        std::string body = "COMMAND=DEFAULT" + pairs;
        ASSERT_LE(body.size(), kBody);
        body.append(kBody - body.size(), 'v');  // the last value fills the 8 MiB
        CgiRequest request = CgiRequest::Post(body);
        // The wrapper is expected to leave the program's peak resident size, in KiB, in peakFile,
        // which is parsed below.
        request.wrapper = {QUORVEL_PEAK_RSS, peakFile};
        unlink(peakFile.c_str());
        const CgiResult result = Run(c.program, request);
        EXPECT_NE(result.out.find(c.page), std::string::npos) << result.out.substr(0, 2000);
        const std::string peak = ReadFile(peakFile);
        ASSERT_FALSE(peak.empty());
        const unsigned long kib = std::stoul(peak);
        std::cout << c.program << ": peak " << kib << " KiB for a body of " << kBody / 1024
                  << " KiB\n";
        // The peak may be at most five times the body: 40 MiB for 8 MiB.
        EXPECT_LE(kib * 1024, 5 * kBody);
    }
}

TEST_F(UntrustedCaller, LargeDeletionGivesEveryRow)
{
    // 150,000 names, none of them an account: a row each, no command.
    std::string body = "COMMAND=WILLBEDEL";
    // Each "&NAME=deleteme%07d" is 21 bytes, so 150,000 names plus the 17-byte command make
    // 3,150,017 bytes, just over 3 MiB (3,145,728).
    const int kNames = 150000;
    for (int i = 0; i < kNames; i++) {
        char name[32];
        snprintf(name, sizeof name, "&NAME=deleteme%07d", i);
        body += name;
    }
    ASSERT_GT(body.size(), 3u << 20);
    sandbox.WriteConfig("USERDEL=" + sandbox.FakeCommand("userdel", 0) + "\n");
    CgiRequest request = CgiRequest::Post(body);
    if (!kSanitized)
        request.addressSpaceLimit = kAddressSpace;
    const std::string out = Run(kStaffProgram, request).out;
    const std::string row = "<TD>削除が禁止されているユーザーです</TD></TR>\n";
    size_t rows = 0;
    // Counts non-overlapping copies of the row ending; there must be one per name. The last name
    // must appear and the page must end with the footer, so the output was not cut short.
    for (size_t at = 0; (at = out.find(row, at)) != std::string::npos; at += row.size())
        rows++;
    EXPECT_EQ(rows, static_cast<size_t>(kNames));
    EXPECT_NE(out.find("<TD>deleteme0149999</TD>"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - PageFooter().size()), PageFooter());
    EXPECT_TRUE(sandbox.Recorded("userdel").empty());
}

// OpenWorkDirectory is called while "." is sandbox.www, then "." moves to the sandbox root, which
// holds a different cfg_file.cfg. Reading "checked" and finding the log and lock file only in www
// show that these calls resolve names against the directory opened first.
TEST(WorkingDirectory, FilesAreOpenedInTheCheckedDirectory)
{
    Sandbox sandbox;
    // getcwd with a null buffer and size 0 allocates the path; it is freed at the end, after
    // changing back to it.
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
    OpenWorkDirectory();
    ASSERT_EQ(chdir(sandbox.root.c_str()), 0);  // whatever "." is later
    WriteFile(sandbox.www + "/cfg_file.cfg", "DOMAIN=checked\n");
    WriteFile(sandbox.root + "/cfg_file.cfg", "DOMAIN=elsewhere\n");
    EXPECT_EQ(ReadConfigFile("cfg_file.cfg").at("DOMAIN"), "checked");
    EXPECT_TRUE(AppendLogLine("ADD", "x"));
    EXPECT_TRUE(PathExists(sandbox.www + "/quorvel.log"));
    LockDataFile();
    EXPECT_TRUE(PathExists(sandbox.www + "/lock_file.lck"));
    UnlockDataFile();
    // UnlockDataFile removes the lock file, not only releases it.
    EXPECT_FALSE(PathExists(sandbox.www + "/lock_file.lck"));
    EXPECT_EQ(Entries(sandbox.root).count("quorvel.log"), 0u);
    EXPECT_EQ(Entries(sandbox.root).count("lock_file.lck"), 0u);
    CloseWorkDirectory();
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
}

}  // namespace
