// The start-up checklist as a caller meets it: no configuration, a line
// the reader can't take, a file-size limit, a reader gone, a foreign TZ.
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"

// Defined outside the anonymous namespace, so these two constants have external linkage.
// kVersionString is the same text as the staff row of kPrograms.
const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

// Version texts of the two programs. The parameterized tests take theirs from kPrograms instead.
const std::string kStaff = "quorvel ver.1.5 staff version ";
const std::string kUser = "quorvel ver.1.5 user version ";

// Builds the whole page a refusal is expected to produce: the version's header, the message with a
// line break, a link back to the named CGI, and the footer. Tests can then compare complete
// outputs with EXPECT_EQ.
std::string MessagePage(const std::string &version, const std::string &message,
                        const std::string &cgi)
{
    return PageHeader(version) + message + "<BR>\n" + BackLink(cgi) + PageFooter();
}

// Lists a directory's names, leaving out dot-files and the two placed program binaries, so an
// empty set means the run created nothing. A directory that can't be opened yields an empty set,
// because the loop never starts when opendir returns null.
std::set<std::string> Entries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        struct dirent *entry = readdir(d);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        // The programs themselves, placed there to run.
        if (name[0] != '.' && name != "quorvel" && name != "quorvel2")
            names.insert(name);
    }
    if (d != nullptr)
        closedir(d);
    return names;
}

// One row per program under test: the binary to run, its version text and CGI name for expected
// pages, a short name for test names and stderr prefixes, and a request body.
struct Program {
    const char *path, *version, *cgi, *name;
    const char *request;  // a change that writes a log line when served
};

// The staff request adds group devs with GID 1500 through GROUPADD. The user request resets
// alice's forwarding, which runs no configured command, so only the staff row leaves groupadd
// calls on record.
const Program kPrograms[] = {
    {kStaffProgram, "quorvel ver.1.5 staff version ", "quorvel.cgi", "quorvel",
     "COMMAND=GP_WILLBEADD&GNAME=devs&GID=1500"},
    {kUserProgram, "quorvel ver.1.5 user version ", "quorvel2.cgi", "quorvel2",
     "COMMAND=FORWARD&NAME=alice&PASS=Alice-pw1&SELECT=RESET"},
};

// Lets gtest print a parameter by its short name instead of its raw bytes.
void PrintTo(const Program &program, std::ostream *out)
{
    *out << program.name;
}

// alice with a password, a groupadd that records its calls.
class StartUp : public ::testing::TestWithParam<Program> {
  protected:
    // The home directory gets uid and gid 4243, so alice's passwd entry points at a directory she
    // owns. Her shadow hash comes from Crypt with a "$6$" salt, so PASS=Alice-pw1 is her password.
    void SetUp() override
    {
        const std::string home = sandbox.root + "/home/alice";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), 4243, 4243), 0);
        sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                            "alice:x:4243:4243:Alice:" + home + ":/bin/sh\n");
        sandbox.WriteGroup("root:x:0:\nalice:x:4243:\n");
        sandbox.WriteShadow("root:*:19000:0:99999:7:::\nalice:" +
                            Crypt("Alice-pw1", "$6$saltsalt$") + ":19000:0:99999:7:::\n");
        // GROUPADD names a recording command that exits 0. The configuration text is kept in
        // config so tests can restore the file or append a line after it.
        config = "GROUPADD=" + sandbox.FakeCommand("groupadd", 0) + "\nSYSTEMGID=999\n";
        sandbox.WriteConfig(config);
    }
    // Every run is expected to exit with status 0, refusals included. A refusal shows up as a page
    // on stdout and a line on stderr, not as an exit status.
    CgiResult Run(CgiRequest request)
    {
        CgiResult result = RunCgi(sandbox, GetParam().path, request);
        EXPECT_EQ(result.status, 0);
        return result;
    }
    std::string Refusal(const std::string &message)
    {
        return MessagePage(GetParam().version, message, GetParam().cgi);
    }
    // Builds the stderr prefix, e.g. "quorvel: start-up check failed: configuration: " for the
    // staff program.
    std::string Prefix(const std::string &check)
    {
        return std::string(GetParam().name) + ": start-up check failed: " + check + ": ";
    }
    Sandbox sandbox;
    std::string config;
};

TEST_P(StartUp, NoConfigurationServesNothingAndWritesNothing)
{
    // With the configuration removed, both methods must stop before any side effect: the page
    // names the missing file, and the working directory and the groupadd record stay empty.
    ASSERT_EQ(unlink((sandbox.www + "/cfg_file.cfg").c_str()), 0);
    for (const char *method : {"POST", "GET"}) {
        CgiRequest request = CgiRequest::Post(GetParam().request);
        if (std::string(method) == "GET")
            request = CgiRequest::Get(GetParam().request);
        const CgiResult result = Run(request);
        EXPECT_EQ(result.out, Refusal("設定ファイル(cfg_file.cfg)がありません。"
                                      "設定ファイルなしでは動きません。"));
        // rfind(..., 0) == 0 only checks that stderr begins with this line; any text after it is
        // not compared.
        EXPECT_EQ(result.err.rfind(Prefix("configuration") + "cfg_file.cfg is missing\n", 0),
                  0u)
            << result.err;
        EXPECT_TRUE(Entries(sandbox.www).empty());
        EXPECT_TRUE(sandbox.Recorded("groupadd").empty());
    }
    // The same directory with its configuration serves.
    sandbox.WriteConfig(config);
    // Once the configuration is restored, the same request must serve with an empty stderr and a
    // log line. This shows the earlier refusals came from the missing file alone.
    CgiResult served = Run(CgiRequest::Post(GetParam().request));
    EXPECT_EQ(served.err, "");
    EXPECT_NE(sandbox.Log(), "");
}

TEST_P(StartUp, LineTheReaderCannotTakeIsNamed)
{
    for (const char *line : {"SYSTEMUID =999", "SYSTEMUID:999", "systemuid=999", "FOO=1"}) {
        sandbox.WriteConfig("# bounds\n\n" + config + line + "\n");
        const CgiResult result = Run(CgiRequest::Post(GetParam().request));
        EXPECT_EQ(result.out,
                  Refusal("設定ファイル(cfg_file.cfg)の5行目は「キー=値」の形で、"
                          "決められたキーだけを書いてください。"))
            << line;
        EXPECT_EQ(result.err, Prefix("configuration") + "line 5: not KEY=VALUE with a known key\n");
        EXPECT_TRUE(sandbox.Recorded("groupadd").empty()) << line;
        EXPECT_EQ(sandbox.Log(), "") << line;
    }
}

TEST_P(StartUp, UntrustedDirectoryIsReported)
{
    // Group write permission on the working directory is enough for a refusal. The mode is set
    // back to 0755 afterwards.
    ASSERT_EQ(chmod(sandbox.www.c_str(), 0775), 0);
    const CgiResult result = Run(CgiRequest::Post(GetParam().request));
    EXPECT_EQ(result.out, Refusal("作業ディレクトリはrootの所有で、所有者だけが書き込める"
                                  "ようにしてください。"));
    EXPECT_EQ(result.err, Prefix("working directory") + "writable by group or others\n");
    ASSERT_EQ(chmod(sandbox.www.c_str(), 0755), 0);
}

// A soft limit is lifted; a hard one that can't be is refused before
// anything changes. Without the lift, SIGXFSZ or SIGXCPU could kill the
// process between the change and its line.
TEST_P(StartUp, LimitsLiftedOrRefused)
{
    const struct {
        int resource;
        rlim_t hard;  // low enough to refuse, with room for the line on stderr
        const char *check, *message;
    } cases[] = {
        {RLIMIT_FSIZE, 4096, "file-size limit",
         "ファイルの大きさの制限を外すことができません。制限なしで起動してください。"},
        {RLIMIT_CPU, 100, "CPU-time limit",
         "CPU時間の制限を外すことができません。制限なしで起動してください。"},
    };
    // changes counts the served soft-limit runs. The staff program calls groupadd once for each,
    // so its record holds 1 after the first case and 2 after the second, while refused runs add
    // none.
    size_t changes = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.check);
        // The log is deleted before each half, so Log() shows only that run.
        unlink((sandbox.www + "/quorvel.log").c_str());
        CgiRequest soft = CgiRequest::Post(GetParam().request);
        // A soft limit of 1 (one byte of file or one second of CPU) under an unlimited hard limit.
        // The program can raise the soft limit to the hard one, and the run must then serve and
        // log as usual.
        soft.limits[c.resource] = {1, RLIM_INFINITY};
        const CgiResult served = Run(soft);
        EXPECT_NE(sandbox.Log(), "");
        EXPECT_EQ(served.err, "");
        changes++;

        unlink((sandbox.www + "/quorvel.log").c_str());
        // As an unprivileged caller, who can't raise a hard limit.
        CgiRequest hard = CgiRequest::Post(GetParam().request);
        // Soft and hard limits are both set to c.hard and the program runs as uid 65534, so
        // lifting fails. The refusal must come before the change: no log line and no new groupadd
        // call.
        hard.limits[c.resource] = {c.hard, c.hard};
        hard.runAsUid = 65534;
        const CgiResult refused = Run(hard);
        EXPECT_EQ(refused.out, Refusal(c.message));
        EXPECT_EQ(refused.err.rfind(Prefix(c.check) + "cannot be lifted: ", 0), 0u)
            << refused.err;
        EXPECT_EQ(sandbox.Log(), "");
        EXPECT_EQ(sandbox.Recorded("groupadd").size(),
                  GetParam().path == kStaffProgram ? changes : 0u);
    }
}

// The page can't reach a client that went away; the change is made, so
// its line is written.
TEST_P(StartUp, ReaderGoneStillLogsTheChange)
{
    CgiRequest request = CgiRequest::Post(GetParam().request);
    request.stdoutReaderGone = true;
    Run(request);
    EXPECT_EQ(sandbox.Log().rfind(GetParam().path == kStaffProgram ? "GADD,devs,192.0.2.1,"
                                                                   : "FORD,alice,192.0.2.1,",
                                  0),
              0u)
        << sandbox.Log();
}

TEST_P(StartUp, LogClockIsTheMachines)
{
    // The test process uses machine local time with TZ unset and gClock reading the real clock.
    // FormatCurrentTime then yields the stamp the program should write.
    unsetenv("TZ");
    tzset();
    gClock = [] { return time(nullptr); };
    const std::string before = FormatCurrentTime();
    CgiRequest request = CgiRequest::Post(GetParam().request);
    // TZ is given only to the program: a POSIX zone eleven hours behind UTC. A stamp that honoured
    // it would match neither reference stamp.
    request.env["TZ"] = "XYZ+11";
    Run(request);
    const std::string after = FormatCurrentTime();
    const std::string log = sandbox.Log();
    ASSERT_GE(log.size(), 17u);
    // The log is one line whose last 17 characters are a 16-character stamp and its newline. Both
    // the before and after stamps are accepted, since the clock may pass into a new stamp during
    // the run.
    const std::string stamp = log.substr(log.size() - 17, 16);
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " " << before;
}

// Another root-owned directory with a configuration of its own is not
// the program's: nothing there is read or written.
TEST_P(StartUp, OtherDirectoryThanTheProgramsIsRefused)
{
    const std::string other = sandbox.root + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    WriteFile(other + "/cfg_file.cfg", config);
    CgiRequest request = CgiRequest::Post(GetParam().request);
    request.workDir = other;
    request.programDir = sandbox.www;
    const CgiResult result = Run(request);
    EXPECT_EQ(result.out, Refusal("このプログラムは、インストールされたディレクトリーを"
                                  "作業ディレクトリーにして起動したときだけ動きます。"));
    EXPECT_EQ(result.err, Prefix("program directory") +
                              "the working directory is not the directory of the program\n");
    EXPECT_EQ(Entries(other), std::set<std::string>{"cfg_file.cfg"});
    EXPECT_TRUE(Entries(sandbox.www) == std::set<std::string>{"cfg_file.cfg"});
    EXPECT_TRUE(sandbox.Recorded("groupadd").empty());
}

// Anything but decimal digits up to 2147483647 would read as a bound
// of 0 or 1, and protect nothing.
TEST_P(StartUp, BoundsAreDecimalOrRefused)
{
    // Every value here must be refused: letters, an empty value, hex, an exponent, a leading
    // space, either sign, and numbers beyond 2147483647, the largest 32-bit signed int. The last
    // line checks SYSTEMGID too.
    const char *refused[] = {"SYSTEMUID=abc", "SYSTEMUID=", "SYSTEMUID=0x3e7",
                             "SYSTEMUID=1e3", "SYSTEMUID= 999", "SYSTEMUID=99999999999",
                             "SYSTEMUID=2147483648", "SYSTEMUID=-1", "SYSTEMUID=+5",
                             "SYSTEMGID=12a"};
    for (const char *line : refused) {
        SCOPED_TRACE(line);
        sandbox.WriteConfig("# bounds\n\n" + config + line + "\n");
        // The key is the first 9 characters, "SYSTEMUID" or "SYSTEMGID", both of that length; both
        // messages name it.
        const std::string key = std::string(line).substr(0, 9);
        const CgiResult result = Run(CgiRequest::Post(GetParam().request));
        EXPECT_EQ(result.out, Refusal("設定ファイル(cfg_file.cfg)の5行目の" + key +
                                      "は、2147483647までの数を10進の数字だけで書いてください。"));
        EXPECT_EQ(result.err, Prefix("configuration") + "line 5: " + key +
                                  " is not a decimal number up to 2147483647\n");
        EXPECT_TRUE(sandbox.Recorded("groupadd").empty());
        EXPECT_EQ(sandbox.Log(), "");
    }
    for (const char *line : {"SYSTEMUID=0999", "SYSTEMUID=000", "SYSTEMGID=0"}) {
        SCOPED_TRACE(line);
        unlink((sandbox.www + "/quorvel.log").c_str());
        sandbox.WriteConfig(config + line + "\n");
        const CgiResult result = Run(CgiRequest::Post(GetParam().request));
        EXPECT_EQ(result.err, "");
        EXPECT_NE(sandbox.Log(), "");
    }
}

// A prefix of a body is another request: a name cut short names
// someone else.
TEST_P(StartUp, BodyShorterThanAnnouncedRunsNothing)
{
    // Without CONTENT_LENGTH the program answers with an error page, which is kept as the
    // reference.
    CgiRequest unannounced = CgiRequest::Post(GetParam().request);
    unannounced.contentLength.reset();
    const std::string codeTwo = Run(unannounced).out;
    ASSERT_NE(codeTwo, "");
    CgiRequest cut = CgiRequest::Post(GetParam().request);
    // Announcing 12 more bytes than are sent makes the body end early. The output must equal the
    // page for no length at all, with no groupadd call and no log line.
    cut.contentLength = std::to_string(cut.body.size() + 12);
    EXPECT_EQ(Run(cut).out, codeTwo);
    EXPECT_TRUE(sandbox.Recorded("groupadd").empty());
    EXPECT_EQ(sandbox.Log(), "");
}

// A new log is root's, in the group of the installed program, 0640,
// whatever the caller's mask and group.
TEST_P(StartUp, NewLogIsRootsInTheProgramsGroup)
{
    // The mask is tried at 077, which would strip all group bits, and at 000. Either way a new log
    // must belong to uid 0 and gid 4321, the program group rather than the caller's 5555, with
    // mode exactly 0640, so the mode does not follow the umask.
    for (mode_t mask : {077, 000}) {
        SCOPED_TRACE(mask);
        unlink((sandbox.www + "/quorvel.log").c_str());
        CgiRequest request = CgiRequest::Post(GetParam().request);
        request.programGroup = 4321;
        request.umask = mask;
        request.runAsUid = 0;
        request.runAsGid = 5555;
        Run(request);
        struct stat st;
        ASSERT_EQ(stat((sandbox.www + "/quorvel.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 4321u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // An existing log keeps its owner and mode.
    ASSERT_EQ(chmod((sandbox.www + "/quorvel.log").c_str(), 0600), 0);
    // The loop left a log behind, now at mode 0600. A run with another program group must leave
    // its gid 4321 and mode 0600 unchanged.
    CgiRequest again = CgiRequest::Post(GetParam().request);
    again.programGroup = 4322;
    Run(again);
    struct stat st;
    ASSERT_EQ(stat((sandbox.www + "/quorvel.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The value of a line "KEY:\tVALUE" of a /proc status file.
std::string StatusLine(const std::string &status, const std::string &key)
{
    // The added "\n" lets the first line match too, and only a key at the start of a line matches.
    // The match index in the prefixed text is where the key starts in status: in
    // "Name:\tx\nGid:\t0\n" the key "Gid" matches at 8, so start is 8+3+2=13, the "0". A missing
    // key gives "(none)", which differs from an empty value.
    const size_t at = ("\n" + status).find("\n" + key + ":\t");
    if (at == std::string::npos)
        return "(none)";
    const size_t start = at + key.size() + 2;
    std::string value = status.substr(start, status.find('\n', start) - start);
    // Trailing spaces are dropped, so a list written with a space after each entry compares
    // exactly.
    while (!value.empty() && value.back() == ' ')
        value.pop_back();
    return value;
}

// What a caller hands over through exec besides its limits: timer slack,
// nice, policy, CPU affinity, I/O class and groups. A stand-in command
// reports what it got, and the program's own autogroup; the turn files
// the request made are root's.
TEST_P(StartUp, CallersSchedulingAndGroupsAreUndone)
{
    const std::string report = sandbox.root + "/report";
    const std::string standIn = sandbox.bin + "/stand-in";
    // The script writes its own status, stat, timer slack and I/O priority, plus the autogroup of
    // its parent (the program that ran it), into files named after report.
    WriteFile(standIn,
              "#!/bin/sh\n"
              "r='" + report + "'\n"
              "cat /proc/$$/status > \"$r.status\"\n"
              "cat /proc/$$/stat > \"$r.stat\"\n"
              "cat /proc/$$/timerslack_ns > \"$r.slack\"\n"
              "ionice -p $$ > \"$r.io\"\n"
              "cat /proc/$PPID/autogroup > \"$r.autogroup\" 2>/dev/null\n"
              "exit 0\n",
              0755);
    // GROUPADD and USERMOD both name the script, so the staff request (group add) and the user
    // request (password change) each run it.
    sandbox.WriteConfig("GROUPADD=" + standIn + "\nUSERMOD=" + standIn + "\nSYSTEMGID=999\n");
    const bool staff = GetParam().path == kStaffProgram;
    CgiRequest request = CgiRequest::Post(
        staff ? "COMMAND=GP_WILLBEADD&GNAME=devs&GID=1500"
              : "COMMAND=PASSWD&NAME=alice&PASS=Alice-pw1&NEWPASS=New-pw12");
    // lastCpu is the highest CPU in init's affinity mask. Pinning the caller to it alone gives a
    // set that differs from init's list unless the machine has one CPU, and the check compares
    // against that list.
    cpu_set_t machine;
    ASSERT_EQ(sched_getaffinity(1, sizeof machine, &machine), 0);
    int lastCpu = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &machine))
            lastCpu = cpu;
    // The caller gets 30 s of timer slack, nice 19, SCHED_IDLE, a single CPU, the idle I/O class,
    // gid 5555 and supplementary groups 5556 and 5557. The command must see each one back at its
    // default.
    request.timerSlackNs = 30000000000ul;
    request.nice = 19;
    request.schedPolicy = SCHED_IDLE;
    request.cpu = lastCpu;
    // The I/O class sits in the bits from 13 up, so 3 << 13 is class 3 with level 0.
    request.ioPriority = 3 << 13;  // idle
    request.runAsUid = 0;
    request.runAsGid = 5555;
    request.groups = {5556, 5557};
    const bool autogroups = PathExists("/proc/self/autogroup");
    if (autogroups)
        request.autogroupNice = 19;
    const CgiResult result = Run(request);
    ASSERT_NE(result.out.find(staff ? "グループ登録しました。" : "パスワードを変更しました"),
              std::string::npos)
        << result.out;

    // 50000 ns is the kernel's default timer slack, so the caller's 30 s did not reach the
    // command.
    EXPECT_EQ(ReadFile(report + ".slack"), "50000\n");
    // After the name in parentheses: field 3 on; nice is field 19, policy 41.
    const std::string stats = ReadFile(report + ".stat");
    // Fields are read after the last ')' because the command name may itself contain spaces or
    // parentheses. Three empty entries make field[n] the n-th field as the kernel numbers them.
    std::istringstream fields(stats.substr(stats.rfind(')') + 2));
    std::vector<std::string> field(3);
    for (std::string value; fields >> value;)
        field.push_back(value);
    ASSERT_GT(field.size(), 41u) << stats;
    EXPECT_EQ(field[19], "0") << "nice";
    EXPECT_EQ(field[41], std::to_string(SCHED_OTHER)) << "policy";
    // This is ionice's output when no class is set and the level is 0.
    EXPECT_EQ(ReadFile(report + ".io"), "none: prio 0\n");
    const std::string status = ReadFile(report + ".status");
    // The four Gid values are real, effective, saved and filesystem gid; all must be 0 though the
    // caller had 5555. An empty Groups value means the supplementary groups were cleared.
    EXPECT_EQ(StatusLine(status, "Gid"), "0\t0\t0\t0");
    EXPECT_EQ(StatusLine(status, "Groups"), "");
    EXPECT_EQ(StatusLine(status, "Cpus_allowed_list"),
              StatusLine(ReadFile("/proc/1/status"), "Cpus_allowed_list"));
    if (autogroups) {
        const std::string autogroup = ReadFile(report + ".autogroup");
        EXPECT_NE(autogroup.find(" nice 0\n"), std::string::npos) << autogroup;
    }
    // Each turn file that exists must be root's in group 0, though the caller's gid was 5555. The
    // one this program uses must exist, so the check was not skipped.
    for (const char *turn : {"staff_turn.lck", "account_turn.lck"}) {
        struct stat st;
        if (stat((sandbox.www + "/" + turn).c_str(), &st) != 0)
            continue;
        EXPECT_EQ(st.st_uid, 0u) << turn;
        EXPECT_EQ(st.st_gid, 0u) << turn;
    }
    EXPECT_TRUE(PathExists(sandbox.www + (staff ? "/staff_turn.lck" : "/account_turn.lck")));
}

// Runs every TEST_P for both programs, named by their short name, e.g.
// BothPrograms/StartUp.LogClockIsTheMachines/quorvel.
INSTANTIATE_TEST_SUITE_P(BothPrograms, StartUp, ::testing::ValuesIn(kPrograms),
                         [](const auto &info) { return std::string(info.param.name); });

// The cgroup check on a tree of the test's own: one level owned by a
// user, whose owner may freeze or kill what runs below it.
TEST(CgroupCheck, LevelTheCallerOwnsIsFound)
{
    Sandbox sandbox;
    const std::string fs = sandbox.root + "/fs";
    const uid_t kCaller = 4243;
    const struct {
        const char *dir;
        uid_t owner;
    } tree[] = {
        {"/sys", 0},
        {"/sys/fs", 0},
        {"/sys/fs/cgroup", 0},
        {"/sys/fs/cgroup/unified", 0},
        {"/sys/fs/cgroup/unified/system.slice", 0},
        {"/sys/fs/cgroup/unified/system.slice/apache2.service", 0},
        {"/sys/fs/cgroup/unified/user.slice", 0},
        {"/sys/fs/cgroup/unified/user.slice/user-4243.slice", kCaller},
        {"/sys/fs/cgroup/unified/user.slice/user-4243.slice/app.scope", 0},
        {"/sys/fs/cgroup/unified/user.slice/leaf", kCaller},
        {"/sys/fs/cgroup/freezer", 0},
        {"/sys/fs/cgroup/freezer/web", 0},
        {"/sys/fs/cgroup/freezer/caller", kCaller},
        {"/sys/fs/cgroup/cpu,cpuacct", 0},
        {"/sys/fs/cgroup/cpu,cpuacct/caller", kCaller},
        {"/sys/fs/cgroup/with space", 0},
        {"/sys/fs/cgroup/with space/caller", kCaller},
        {"/ctr", 0},
        {"/ctr/sub", kCaller},
    };
    // Builds each level under fs with its owner, so ownership is read from real directories while
    // the paths stay as the mount table names them.
    ASSERT_EQ(mkdir(fs.c_str(), 0755), 0);
    for (const auto &level : tree) {
        const std::string dir = fs + level.dir;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        ASSERT_EQ(chown(dir.c_str(), level.owner, level.owner), 0) << dir;
    }
    // Mount tables in mountinfo form: after " - " come the filesystem type and options, which name
    // the v1 controllers, and "\040" is the escaped space of "with space". The container table
    // mounts the cgroup /docker/abc at /ctr.
    const std::string hybrid =
        "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup "
        "rw,cpu,cpuacct\n"
        "37 31 0:34 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,freezer\n"
        "40 31 0:37 / /sys/fs/cgroup/with\\040space rw,relatime - cgroup cgroup "
        "rw,xattr,name=systemd\n"
        "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const std::string container = "50 31 0:38 /docker/abc /ctr rw - cgroup2 cgroup2 rw\n";
    // Each case gives the caller's cgroup lines (hierarchy id, controllers, path), a mount table
    // and the expected finding, "" for none. For "0::/user.slice/user-4243.slice/app.scope" on the
    // cgroup2 mount, app.scope is root's and the level above, user-4243.slice, is owned by 4243.
    // "cpuacct,cpu" must match the mount's "cpu,cpuacct", and "/docker/abc/sub" becomes /ctr/sub.
    const struct {
        const char *label, *cgroups;
        const std::string &mounts;
        const char *found;
    } cases[] = {
        {"a web server's own", "0::/system.slice/apache2.service\n6:freezer:/web\n", hybrid, ""},
        {"a delegated level above", "0::/user.slice/user-4243.slice/app.scope\n", hybrid,
         "/sys/fs/cgroup/unified/user.slice/user-4243.slice is owned by uid 4243"},
        {"its own directory", "0::/user.slice/leaf\n", hybrid,
         "/sys/fs/cgroup/unified/user.slice/leaf is owned by uid 4243"},
        {"a v1 freezer beside a root-owned v2",
         "6:freezer:/caller\n0::/system.slice/apache2.service\n", hybrid,
         "/sys/fs/cgroup/freezer/caller is owned by uid 4243"},
        {"controllers mounted together", "3:cpuacct,cpu:/caller\n", hybrid,
         "/sys/fs/cgroup/cpu,cpuacct/caller is owned by uid 4243"},
        {"an escaped mount point", "9:name=systemd:/caller\n", hybrid,
         "/sys/fs/cgroup/with space/caller is owned by uid 4243"},
        {"a level that is gone, below an owned one",
         "0::/user.slice/user-4243.slice/x\n0::/\n", hybrid,
         "/sys/fs/cgroup/unified/user.slice/user-4243.slice is owned by uid 4243"},
        {"a hierarchy not mounted", "5:devices:/caller\n", hybrid, ""},
        {"the root of a container's mount", "0::/docker/abc\n", container, ""},
        {"below a container's mount", "0::/docker/abc/sub\n", container,
         "/ctr/sub is owned by uid 4243"},
        {"outside the namespace", "0::/../../caller\n", hybrid, ""},
    };
    const std::string cgroupFile = sandbox.root + "/cgroup", mountFile = sandbox.root + "/mounts";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(cgroupFile, c.cgroups);
        WriteFile(mountFile, c.mounts);
        // fs is put in front of every mounted path, so the tree built above is what gets checked.
        EXPECT_EQ(FindCallerCgroup(cgroupFile, mountFile, fs), c.found);
    }
    // Nothing to read is no refusal.
    EXPECT_EQ(FindCallerCgroup(sandbox.root + "/none", mountFile, fs), "");
    WriteFile(cgroupFile, "0::/user.slice/leaf\n");
    // This cgroup text would find leaf if the mounts were read, so the "" here comes from the
    // missing mount table alone.
    EXPECT_EQ(FindCallerCgroup(cgroupFile, sandbox.root + "/none", fs), "");
    // The test's own cgroups are root's, as a web server's are.
    EXPECT_EQ(FindCallerCgroup("/proc/self/cgroup", "/proc/self/mountinfo", ""), "");
}

// The caller's autogroup nice as the kernel shows it: a process that
// never left the boot session (a daemon's child, as a CI runner's) reads
// an empty file and has no autogroup nice to reset.
TEST(StartUpScheduling, AutogroupNiceIsResetOrAbsent)
{
    Sandbox sandbox;
    const std::string file = sandbox.root + "/autogroup";
    // The file is a regular file, and as the expected texts show, a reset writes "0" over its
    // first byte: "/autogroup-7 nice 19" becomes "0autogroup-7 nice 19". Nothing is written for an
    // empty file or for nice 0. A line of another form is refused and left as it was.
    const struct {
        const char *label, *shown, *after;
        bool refused;
    } cases[] = {
        {"no autogroup of its own", "", "", false},
        {"nice 0 already", "/autogroup-7 nice 0\n", "/autogroup-7 nice 0\n", false},
        {"a caller's nice", "/autogroup-7 nice 19\n", "0autogroup-7 nice 19\n", false},
        {"a negative nice", "/autogroup-7 nice -5\n", "0autogroup-7 nice -5\n", false},
        {"a line of another form", "autogroup\n", "autogroup\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(file, c.shown);
        bool refused = false;
        try {
            ResetAutogroupNice(file.c_str());
        } catch (ErrorCode code) {
            // Only ErrorCode::Message counts as a refusal; any other code leaves refused false and
            // fails the case.
            refused = code == ErrorCode::Message;
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(ReadFile(file), c.after);
    }
    // A kernel without autogroups has no file.
    EXPECT_NO_THROW(ResetAutogroupNice((sandbox.root + "/none").c_str()));
}

// A timer armed before exec fires while the change's command runs: the
// change is made, logged and told. A timer that fires before the
// start-up has disarmed it ends a request that has done nothing yet; the
// test then tries a later one.
TEST(StartUpTimers, TimerArmedBeforeExecKillsNothing)
{
    Sandbox sandbox;
    const std::string record = sandbox.FakeCommand("groupadd", 0);
    const std::string slow = sandbox.bin + "/slow-groupadd";
    const std::string started = sandbox.root + "/started", delay = sandbox.root + "/delay";
    // The script marks that it started, sleeps for the number of seconds in delay, then runs the
    // recording groupadd with the same arguments.
    WriteFile(slow, "#!/bin/sh\n: > '" + started + "'\nsleep \"$(cat '" + delay +
                        "')\"\nexec '" + record + "' \"$@\"\n",
              0755);
    sandbox.WriteConfig("GROUPADD=" + slow + "\nSYSTEMGID=999\n");
    bool tried = false;
    // The timer doubles from 200 ms to 6400 ms, six runs at most, until one run reaches the
    // command. The sleep is three times the timer in whole seconds plus one: 200 ms gives 0+1 = 1
    // s and 6400 ms gives 19+1 = 20 s, so the timer fires while the command sleeps.
    for (long milliseconds = 200; milliseconds <= 6400 && !tried; milliseconds *= 2) {
        SCOPED_TRACE(milliseconds);
        unlink(started.c_str());
        WriteFile(delay, std::to_string(milliseconds * 3 / 1000 + 1) + "\n");
        CgiRequest request = CgiRequest::Post("COMMAND=GP_WILLBEADD&GNAME=devs&GID=1500");
        request.realTimerMicroseconds = milliseconds * 1000;
        const CgiResult result = RunCgi(sandbox, kStaffProgram, request);
        // started exists only if the program got past its start-up to the command. Otherwise the
        // timer fired earlier, and the next, longer timer is tried.
        tried = PathExists(started);
        if (!tried)
            continue;  // fired before the start-up was done
        // Exit status 0, one groupadd call, a GADD log line and a page that reaches </HTML>
        // together show the timer ended nothing.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(sandbox.Recorded("groupadd").size(), 1u);
        EXPECT_EQ(sandbox.Log().rfind("GADD,devs,192.0.2.1,", 0), 0u) << sandbox.Log();
        EXPECT_NE(result.out.find("</HTML>\n"), std::string::npos);
    }
    EXPECT_TRUE(tried);
}

// A request whose body has not all arrived, held open: its memory, its
// limits and whether it may dump core, read from /proc while it waits.
struct HeldRequest {
    // rssKiB stays -1 if the child was never seen waiting, which fails the callers' ASSERT_GT.
    long rssKiB = -1;
    std::string coreLimit;
    uid_t procOwner = 0;
};

// Starts the staff program as uid and gid 65534, with stdin a pipe and an announced
// CONTENT_LENGTH, then sends 60 bytes and keeps the pipe open. The program sits in its read while
// /proc is sampled. Its environment holds only the two variables.
HeldRequest HoldRequest(const Sandbox &sandbox, const std::string &announced)
{
    const std::string program = PlaceProgram(kStaffProgram, sandbox.www);
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    const pid_t pid = ForkChild([&] {
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        // The group is dropped before the user, because setgid would no longer be permitted after
        // setuid(65534). Exit 126 marks a failed setup and 127 a failed exec.
        if (chdir(sandbox.www.c_str()) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(126);
        std::string method = "REQUEST_METHOD=POST", length = "CONTENT_LENGTH=" + announced;
        char *envp[] = {method.data(), length.data(), nullptr};
        char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
        execve(program.c_str(), argv, envp);
        _exit(127);
    });
    close(in[0]);
    const std::string sent(60, 'x');
    EXPECT_EQ(write(in[1], sent.data(), sent.size()), 60);
    // Waiting for the rest: asleep in its read, with the 60 bytes taken.
    const std::string proc = "/proc/" + std::to_string(pid);
    HeldRequest held;
    // Polls every 10 ms, up to 6000 times (60 s), until the child is sleeping, has read at least
    // 60 bytes per rchar, and waits in a pipe per wchan. It then takes VmRSS in KiB.
    for (int tries = 0; tries < 6000; tries++) {  // a loaded machine may be slow to get there
        const std::string status = ReadFile(proc + "/status");
        const std::string io = ReadFile(proc + "/io");
        const size_t rchar = io.find("rchar: ");
        if (status.find("State:\tS") != std::string::npos && rchar != std::string::npos &&
            std::stol(io.substr(rchar + 7)) >= 60 &&
            ReadFile(proc + "/wchan").find("pipe") != std::string::npos) {
            const size_t rss = status.find("VmRSS:");
            held.rssKiB = std::stol(status.substr(rss + 6));
            break;
        }
        usleep(10000);
    }
    // coreLimit keeps the whole "Max core file size" line of the limits file, or stays empty if
    // that line is absent.
    const std::string limits = ReadFile(proc + "/limits");
    const size_t core = limits.find("Max core file size");
    if (core != std::string::npos)
        held.coreLimit = limits.substr(core, limits.find('\n', core) - core);
    struct stat st;
    if (stat((proc + "/status").c_str(), &st) == 0)
        held.procOwner = st.st_uid;
    // Closing the write end gives the program end of file, so it finishes and can be reaped.
    close(in[1]);
    WaitChild(pid);  // its page is not the point
    return held;
}

TEST(StartUpHeld, AnnouncedLengthReservesNothingAndNoCoreCanBeDumped)
{
    Sandbox sandbox;
    const HeldRequest small = HoldRequest(sandbox, "100");
    const HeldRequest large = HoldRequest(sandbox, "8000000");
    ASSERT_GT(small.rssKiB, 0);
    ASSERT_GT(large.rssKiB, 0);
    // Announcing 8000000 bytes must cost less than 2048 KiB more resident memory than announcing
    // 100, so nothing is reserved from the announced length while the body is still arriving.
    EXPECT_LT(large.rssKiB - small.rssKiB, 2048) << small.rssKiB << " " << large.rssKiB;
    // Not dumpable: its /proc files are root's, though it runs as 65534.
    EXPECT_EQ(large.procOwner, 0u);
    // Skips the label (sizeof counts the terminating NUL, hence the minus 1), then reads the soft
    // and hard columns; both must be 0.
    std::istringstream core(large.coreLimit.substr(sizeof "Max core file size" - 1));
    std::string soft, hard;
    core >> soft >> hard;
    EXPECT_EQ(soft + " " + hard, "0 0") << large.coreLimit;
}

}  // namespace
