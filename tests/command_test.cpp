// The command runner: exit statuses, programs that cannot start, the
// clean environment, the fixed search path and the child's descriptors.
#include <cstdlib>
#include <fcntl.h>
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
// status and what landed on each.
struct Outputs {
    int status;
    std::string out, err;
};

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
    return {status, slurp(out), slurp(err)};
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
    EXPECT_EQ(result.err, std::string(kFixedPath) + "\n");
    EXPECT_EQ(result.out, "");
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
    EXPECT_EQ(result.err, "0 1 2 \n");
}

TEST(RunCommand, ChildOutputGoesToStderrAndStdinIsEmpty)
{
    Outputs result = RunCaptured(
        {"/bin/sh", "-c", "echo to-stdout; echo to-stderr >&2; readlink /proc/$$/fd/0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "to-stdout\nto-stderr\n/dev/null\n");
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
        {"/bin/sh", "-c", "umask; ulimit -f; ulimit -c; grep -E '^Sig(Blk|Ign)' /proc/$$/status"});

    signal(SIGHUP, savedHup);
    signal(SIGINT, savedInt);
    sigprocmask(SIG_SETMASK, &savedBlocked, nullptr);
    setrlimit(RLIMIT_CORE, &savedCore);
    setrlimit(RLIMIT_FSIZE, &savedSize);
    umask(savedMask);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "0022\nunlimited\n0\n"
                          "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunCommand, LoweredHardFileSizeLimitNeverReachesTheChild)
{
    // Without the right to lift it again the command doesn't run at all.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const struct rlimit small = {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0)
            _exit(2);
        Outputs result = RunCaptured({"/bin/sh", "-c", "ulimit -f"});
        bool clean = result.status == -1 ? result.err.empty() : result.err == "unlimited\n";
        _exit(clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
