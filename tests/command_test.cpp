// The command runner: exit statuses, programs that cannot start, the
// clean environment, the fixed search path, the child's descriptors,
// limits and session, and its output kept for later.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

const char kFixedPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Runs RunCommand with stdout and stderr sent to files; returns the
// status, what landed on each, and what was held for stderr, each line
// without the prefix of the command's name that it must begin with.
struct Outputs {
    int status;
    std::string out, err, held;
};

std::string Unprefixed(const std::string &held, const std::string &command)
{
    const std::string prefix = "quorvel: " + command.substr(command.rfind('/') + 1) + ": ";
    std::string lines;
    std::istringstream in(held);
    for (std::string line; std::getline(in, line);) {
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        lines += line.substr(std::min(prefix.size(), line.size())) + "\n";
    }
    return lines;
}

Outputs RunCaptured(const std::vector<std::string> &argv)
{
    fflush(stdout);
    fflush(stderr);
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    int savedOut = dup(STDOUT_FILENO);
    int savedErr = dup(STDERR_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    gHeldStderr.clear();
    int status = RunCommand(argv);
    fflush(stdout);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    auto slurp = [](FILE *file) {
        std::string text;
        rewind(file);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        fclose(file);
        return text;
    };
    std::string held = argv.empty() ? gHeldStderr : Unprefixed(gHeldStderr, argv[0]);
    gHeldStderr.clear();
    return {status, slurp(out), slurp(err), held};
}

TEST(RunCommand, ReturnsTheExitStatus)
{
    const struct {
        const char *script;
        int status;
    } cases[] = {
        {"exit 0", 0}, {"exit 1", 1}, {"exit 9", 9}, {"exit 126", 126}, {"exit 127", 127},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RunCommand({"/bin/sh", "-c", c.script}), c.status) << c.script;
}

TEST(RunCommand, StatusSurvivesAnIgnoredSigchld)
{
    signal(SIGCHLD, SIG_IGN);
    EXPECT_EQ(RunCommand({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(RunCommand({"/bin/true"}), 0);
    signal(SIGCHLD, SIG_DFL);
}

TEST(RunCommand, ProgramThatCannotStartIsFailure)
{
    Sandbox sandbox;
    WriteFile(sandbox.bin + "/not-executable", "#!/bin/sh\nexit 0\n", 0644);
    WriteFile(sandbox.bin + "/bad-interpreter", "#!/nonexistent/sh\nexit 0\n", 0755);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"/nonexistent/program"},
        {sandbox.bin + "/not-executable"},
        {sandbox.bin + "/bad-interpreter"},
        {sandbox.bin},                   // a directory
        {"quorvel-no-such-program"},     // not on the fixed path
        {"/bin/sh", "-c", "kill -9 $$"}, // killed, no exit status
    };
    for (const auto &argv : cases)
        EXPECT_EQ(RunCommand(argv), -1) << (argv.empty() ? "(empty)" : argv[0]);
}

TEST(RunCommand, ChildGetsOnlyTheFixedPath)
{
    setenv("LD_PRELOAD", "", 1);
    setenv("QUORVEL_SECRET", "leak", 1);
    setenv("PATH", "/tmp:/usr/bin", 1);
    setenv("IFS", "x", 1);
    Outputs result = RunCaptured({"/usr/bin/env"});
    unsetenv("LD_PRELOAD");
    unsetenv("QUORVEL_SECRET");
    unsetenv("IFS");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.held, std::string(kFixedPath) + "\n");
}

TEST(RunCommand, BareNameIsFoundThroughTheFixedPathOnly)
{
    Sandbox sandbox;
    // A chmod earlier on the caller's PATH must not be the one that runs.
    std::string marker = sandbox.root + "/fake-chmod-ran";
    WriteFile(sandbox.bin + "/chmod", "#!/bin/sh\ntouch '" + marker + "'\nexit 0\n", 0755);
    WriteFile(sandbox.bin + "/quorvel-probe", "#!/bin/sh\nexit 0\n", 0755);
    std::string target = sandbox.root + "/target";
    WriteFile(target, "", 0600);
    std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (sandbox.bin + ":" + savedPath).c_str(), 1);

    EXPECT_EQ(RunCommand({"chmod", "a+rx", target}), 0);
    EXPECT_EQ(RunCommand({"quorvel-probe"}), -1);
    setenv("PATH", savedPath.c_str(), 1);

    EXPECT_FALSE(PathExists(marker));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(RunCommand, ChildHasOnlyStandardDescriptors)
{
    int file = open("/dev/zero", O_RDONLY);  // inheritable on purpose
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GE(file, 3);
    ASSERT_LT(fds[1], 64);
    // Probes each descriptor without opening one of its own.
    std::string probe = "for n in 0 1 2";
    for (int fd = 3; fd < 64; fd++)
        probe += " " + std::to_string(fd);
    probe += "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo";
    Outputs result = RunCaptured({"/bin/sh", "-c", probe});
    close(file);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.held, "0 1 2 \n");
}

TEST(RunCommand, ChildOutputIsHeldForStderrAndStdinIsEmpty)
{
    // Nothing reaches the caller's descriptors while the command runs.
    Outputs result = RunCaptured(
        {"/bin/sh", "-c", "echo to-stdout; echo to-stderr >&2; readlink /proc/$$/fd/0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.held, "to-stdout\nto-stderr\n/dev/null\n");
}

TEST(RunCommand, LongOutputIsReadWhileTheCommandRunsAndCut)
{
    // 300 KB is far more than a pipe holds: only read while it runs does
    // the command end. The first 64 KiB are kept.
    Outputs result = RunCaptured(
        {"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; echo done >&2"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.held, std::string(64 * 1024, 'a') + "\n");
}

// A command repeats the request's fields: a line it prints begins with
// its own name, and no byte of it moves the cursor, returns to the line's
// start or ends a line of another kind.
TEST(RunCommand, OutputLinesBeginWithTheCommandsName)
{
    const struct {
        const char *printed, *held;
    } cases[] = {
        {"\\nquorvel2: authentication failure; user=x rhost=198.51.100.77\\n",
         "quorvel: sh: quorvel2: authentication failure; user=x rhost=198.51.100.77\n"},
        {"a\\rquorvel2: x\\n", "quorvel: sh: a?quorvel2: x\n"},
        {"\\033[2K\\tb\\177c\\001", "quorvel: sh: ?[2K?b?c?\n"},
        {"one\\n\\ntwo", "quorvel: sh: one\nquorvel: sh: two\n"},
        {"\\244\\242 kept\\n", "quorvel: sh: \xa4\xa2 kept\n"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        gHeldStderr.clear();
        EXPECT_EQ(RunCommand({"/bin/sh", "-c", std::string("printf '") + c.printed + "' >&2"}), 0);
        EXPECT_EQ(gHeldStderr, c.held);
    }
    gHeldStderr.clear();
}

TEST(RunCommand, DescendantHoldingTheOutputIsNotWaitedFor)
{
    Outputs result = RunCaptured({"/bin/sh", "-c", "sleep 600 & echo $!"});
    EXPECT_EQ(result.status, 0);
    ASSERT_FALSE(result.held.empty());
    const pid_t descendant = static_cast<pid_t>(std::stol(result.held));
    EXPECT_EQ(kill(descendant, SIGKILL), 0);  // still running: not waited for
}

TEST(RunCommand, ArgumentsPassUnchangedWithoutAShell)
{
    Sandbox sandbox;
    std::string fake = sandbox.FakeCommand("probe", 0);
    const std::vector<std::string> args = {"a b", "'q'", "\"d\"", "$(touch x)", "*", "", ";|&"};
    std::vector<std::string> argv = {fake};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(RunCommand(argv), 0);
    auto calls = sandbox.Recorded("probe");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], args);
    EXPECT_FALSE(PathExists(sandbox.www + "/x"));
}

TEST(RunCommand, ChildStartsCleanWhateverTheCallerSet)
{
    // What a caller may set before the program gains root.
    mode_t savedMask = umask(077);
    struct rlimit savedSize, savedCore;
    getrlimit(RLIMIT_FSIZE, &savedSize);
    getrlimit(RLIMIT_CORE, &savedCore);
    const struct rlimit small = {1 << 20, savedSize.rlim_max};
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &unlimited), 0);
    sigset_t blocked, savedBlocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, &savedBlocked);
    auto savedInt = signal(SIGINT, SIG_IGN);
    auto savedHup = signal(SIGHUP, SIG_IGN);

    Outputs result = RunCaptured(
        {"/bin/sh", "-c", "umask; ulimit -f; ulimit -c; exec grep -E '^Sig(Blk|Ign)' /proc/self/status"});

    signal(SIGHUP, savedHup);
    signal(SIGINT, savedInt);
    sigprocmask(SIG_SETMASK, &savedBlocked, nullptr);
    setrlimit(RLIMIT_CORE, &savedCore);
    setrlimit(RLIMIT_FSIZE, &savedSize);
    umask(savedMask);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.held, "0022\nunlimited\n0\n"
                           "SigBlk:?0000000000000000\nSigIgn:?0000000000000000\n");  // tabs shown as "?"
}

// Through a whole request: what reaches the web server's error log.
TEST(RunCommand, RequestsStderrHoldsOnlyTheCommandsPrefixedLines)
{
    Sandbox sandbox;
    const std::string groupadd = sandbox.bin + "/groupadd";
    WriteFile(groupadd,
              "#!/bin/sh\nprintf '\\nquorvel2: authentication failure; user=x "
              "rhost=198.51.100.77\\n' >&2\nexit 0\n",
              0755);
    sandbox.WriteConfig("GROUPADD=" + groupadd + "\nSYSTEMGID=999\n");
    const CgiResult result =
        RunCgi(sandbox, kStaffProgram, CgiRequest::Post("COMMAND=GP_WILLBEADD&GNAME=devs&GID=1500"));
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("グループ登録しました。"), std::string::npos) << result.out;
    EXPECT_EQ(result.err,
              "quorvel: groupadd: quorvel2: authentication failure; user=x rhost=198.51.100.77\n");
}

// Runs fn in a child process, whose limits the test may lower; the
// child's own assertions decide.
void InChild(const std::function<void()> &fn)
{
    const int status = WaitChild(ForkChild(fn));
    EXPECT_TRUE(ChildPassed(status)) << DescribeStatus(status);
}

void LowerSoftLimit(int resource, rlim_t soft)
{
    struct rlimit limit;
    ASSERT_EQ(getrlimit(resource, &limit), 0);
    limit.rlim_cur = soft;
    ASSERT_EQ(setrlimit(resource, &limit), 0) << resource;
}

// A command that tells its limits and whether it leads a session of its
// own (the session ID, field 6 of /proc/self/stat, is its PID).
const char kLimitsProbe[] =
    "ulimit -n; ulimit -t; ulimit -v; ulimit -s; ulimit -d; "
    "set -- $(cat /proc/$$/stat); [ \"$6\" = $$ ] && echo leader";

TEST(RunCommand, CallersSoftLimitsAreRaisedToTheSystemsInASessionOfItsOwn)
{
    InChild([] {
        LowerSoftLimit(RLIMIT_NOFILE, 40);
        LowerSoftLimit(RLIMIT_CPU, 100);
#ifndef __SANITIZE_ADDRESS__
        // The address sanitizer's shadow memory needs more than these.
        LowerSoftLimit(RLIMIT_AS, rlim_t(2) << 30);
        LowerSoftLimit(RLIMIT_DATA, rlim_t(1) << 30);
#endif
        LowerSoftLimit(RLIMIT_STACK, 1 << 20);
        struct rlimit files;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
        Outputs result = RunCaptured({"/bin/sh", "-c", kLimitsProbe});
        EXPECT_EQ(result.status, 0);
        std::istringstream lines(result.held);
        std::string nofile, cpu, as, stack, data, leader;
        lines >> nofile >> cpu >> as >> stack >> data >> leader;
        EXPECT_GE(std::stoul(nofile), std::min<rlim_t>(1024, files.rlim_max)) << result.held;
        EXPECT_EQ(cpu, "unlimited");
        EXPECT_EQ(as, "unlimited");
        EXPECT_GE(stack == "unlimited" ? ~0UL : std::stoul(stack), 8192UL) << result.held;
        EXPECT_EQ(data, "unlimited");
        EXPECT_EQ(leader, "leader");
    });
}

TEST(RunCommand, HardLimitBelowItsFloorIsKeptAndWhatFailsUnderItIsFailure)
{
    // Without the right to raise a hard limit the command runs under it.
    InChild([] {
        const struct rlimit small = {1 << 20, 1 << 20};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        Outputs result = RunCaptured({"/bin/sh", "-c", "ulimit -f"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.held, "2048\n");  // in blocks of 512 bytes
        char path[] = "/tmp/quorvel-fsize-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        // Killed by the limit's signal: no exit status.
        EXPECT_EQ(RunCommand({"/bin/sh", "-c",
                              std::string("exec head -c 2000000 /dev/zero > ") + path}),
                  -1);
        unlink(path);
    });
}

TEST(RunCommand, PendingPageOutputIsNotDuplicated)
{
    // Buffered page text is flushed once before the fork, never twice.
    fflush(stdout);
    FILE *out = tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    printf("page-start\n");
    EXPECT_EQ(RunCommand({"/bin/true"}), 0);
    EXPECT_EQ(RunCommand({"/nonexistent"}), -1);
    printf("page-end\n");
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    rewind(out);
    char buffer[256] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, out);
    fclose(out);
    EXPECT_EQ(std::string(buffer, n), "page-start\npage-end\n");
}

}  // namespace
