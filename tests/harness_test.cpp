// The harness's own parts that the parallel tests lean on: placing a
// program while others run it, children that never return into the test
// runner, the guard that stops what a test started, and the deadline of
// a CGI run.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

// True once pid names no process, not even one waiting to be reaped.
bool Gone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Reads a PID written as text to fd by a child; -1 when none came.
pid_t ReadPid(int fd)
{
    std::string text;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        text += c;
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// ---- ForkChild ---------------------------------------------------------

TEST(ForkChild, ChildEndsWithItsOutcomeAndNeverRunsTheRestOfTheTest)
{
    Sandbox sandbox;
    const std::string trace = sandbox.root + "/trace";
    const struct {
        const char *what;
        std::function<void()> fn;
        bool passes;
    } cases[] = {
        {"returns", [] {}, true},
        {"throws", [] { throw std::runtime_error("thrown in the child"); }, false},
        {"throws a non-exception", [] { throw 7; }, false},
        {"fails an EXPECT", [] { EXPECT_EQ(1, 2) << "expected in the child"; }, false},
        {"fails an ASSERT", [] { ASSERT_TRUE(false) << "asserted in the child"; }, false},
        {"calls _exit itself", [] { _exit(3); }, false},
    };
    for (const auto &c : cases) {
        const int status = WaitChild(ForkChild(c.fn));
        EXPECT_EQ(ChildPassed(status), c.passes) << c.what << ": " << DescribeStatus(status);
        // Only this process goes on past the fork.
        WriteFile(trace, ReadFile(trace) + std::to_string(getpid()) + "\n");
    }
    std::string expected;
    for (size_t i = 0; i < std::size(cases); i++)
        expected += std::to_string(getpid()) + "\n";
    EXPECT_EQ(ReadFile(trace), expected);
}

TEST(ForkChild, SandboxOfTheTestOutlivesAChildThatThrows)
{
    Sandbox sandbox;
    WriteFile(sandbox.root + "/kept", "x");
    const int status = WaitChild(ForkChild([] { throw std::runtime_error("child"); }));
    EXPECT_FALSE(ChildPassed(status));
    EXPECT_EQ(ReadFile(sandbox.root + "/kept"), "x");
    EXPECT_EQ(sandbox.root.rfind("/tmp/quorvel-test-" + std::to_string(getpid()) + "-", 0), 0u)
        << sandbox.root;
}

// ---- ChildGuard --------------------------------------------------------

// A test that fails (by a failed ASSERT or a throw) while its reader
// runs: the guard's end stops the reader, one that ignores SIGTERM, and a
// grandchild in a group of its own that its parent's death does not end.
TEST(ChildGuard, TestThatFailsWhileItsReaderRunsLeavesNoProcess)
{
    Sandbox sandbox;
    const struct {
        const char *what;
        bool throws;
        bool ignoreTerm;
    } cases[] = {
        {"failed assertion", false, false},
        {"exception", true, false},
        {"reader ignores SIGTERM", false, true},
    };
    for (const auto &c : cases) {
        pid_t reader = -1, grandchild = -1;
        testing::TestPartResultArray failures;
        {
            testing::ScopedFakeTestPartResultReporter intercept(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures);
            try {
                [&] {
                    ChildGuard guard;
                    int pids[2];
                    ASSERT_EQ(pipe(pids), 0);
                    reader = ForkChild([&] {
                        close(pids[0]);
                        if (c.ignoreTerm)
                            signal(SIGTERM, SIG_IGN);
                        // A stray: a group of its own, and no signal when
                        // the reader dies, so only the guard can end it.
                        const pid_t away = ForkChild([] {
                            prctl(PR_SET_PDEATHSIG, 0);
                            execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
                            _exit(127);
                        });
                        const std::string text = std::to_string(away) + "\n";
                        if (write(pids[1], text.data(), text.size()) < 0)
                            _exit(1);
                        while (true)
                            ReadFile(sandbox.root + "/etc/passwd");
                    });
                    close(pids[1]);
                    grandchild = ReadPid(pids[0]);
                    close(pids[0]);
                    ASSERT_GT(grandchild, 0);
                    if (c.throws)
                        throw std::runtime_error("the test's own check");
                    ASSERT_TRUE(false) << "the test fails";
                }();
            } catch (const std::runtime_error &) {
            }
        }
        EXPECT_EQ(failures.size(), c.throws ? 0 : 1) << c.what;
        ASSERT_GT(reader, 0) << c.what;
        ASSERT_GT(grandchild, 0) << c.what;
        EXPECT_TRUE(Gone(reader)) << c.what;
        EXPECT_TRUE(Gone(grandchild)) << c.what;
    }
}

// ---- RunCgi's deadline -------------------------------------------------

TEST(RunCgiDeadline, ProgramPastTheBoundIsKilledAndReportedNotFinished)
{
    Sandbox sandbox;
    const std::string pidFile = sandbox.root + "/sleeper-pid";
    const std::string program = sandbox.bin + "/sleeper";
    WriteFile(program,
              "#!/bin/sh\n"
              "sleep 600 & echo $! > '" + pidFile + "'\n"
              "echo partial-page; echo partial-err >&2\n"
              "exec sleep 600\n",
              0755);
    const unsigned saved = gCgiDeadlineSeconds;
    gCgiDeadlineSeconds = 1;
    CgiResult result;
    testing::TestPartResultArray failures;
    {
        testing::ScopedFakeTestPartResultReporter intercept(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        result = RunCgi(sandbox, program, CgiRequest::Get(""));
    }
    gCgiDeadlineSeconds = saved;
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.out, "partial-page\n");
    ASSERT_EQ(failures.size(), 1);
    const std::string report = failures.GetTestPartResult(0).message();
    EXPECT_NE(report.find("did not finish within 1 s"), std::string::npos) << report;
    EXPECT_NE(report.find("partial-page"), std::string::npos) << report;
    EXPECT_NE(report.find("partial-err"), std::string::npos) << report;
    // What it started went with it.
    const std::string pid = ReadFile(pidFile);
    ASSERT_FALSE(pid.empty());
    // A killed process may still run for a moment before it ends.
    const std::string statPath = "/proc/" + std::to_string(std::stol(pid)) + "/stat";
    std::string stat = ReadFile(statPath);
    for (int i = 0; i < 300 && !stat.empty() && stat.find(") Z ") == std::string::npos; i++) {
        usleep(100000);
        stat = ReadFile(statPath);
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

// ---- PlaceProgram ------------------------------------------------------

TEST(PlaceProgram, CopyOverALinkOfTheProgramLeavesTheProgramWhole)
{
    Sandbox sandbox;
    const std::string program = sandbox.bin + "/prog";
    const std::string text = "#!/bin/sh\necho placed\n";
    WriteFile(program, text, 0700);
    const std::string target = sandbox.www + "/prog";
    ASSERT_EQ(link(program.c_str(), target.c_str()), 0);
    const struct {
        const char *what;
        bool byCopy;
        std::optional<gid_t> group;
        gid_t owner;
        mode_t mode;
    } cases[] = {
        {"copy", true, std::nullopt, 0, 0755},
        {"copy for a group", false, gid_t(33), 33, 0755},
        {"link", false, std::nullopt, 0, 0700},
    };
    for (const auto &c : cases) {
        gPlaceByCopy = c.byCopy;
        const std::string placed = PlaceProgram(program, sandbox.www, c.group);
        gPlaceByCopy = false;
        EXPECT_EQ(placed, target) << c.what;
        EXPECT_EQ(ReadFile(program), text) << c.what;
        EXPECT_EQ(ReadFile(target), text) << c.what;
        struct stat from = {}, to = {};
        ASSERT_EQ(stat(program.c_str(), &from), 0);
        ASSERT_EQ(stat(target.c_str(), &to), 0);
        EXPECT_EQ(to.st_ino == from.st_ino, !c.byCopy && !c.group) << c.what;
        EXPECT_EQ(to.st_mode & 07777, c.mode) << c.what;
        EXPECT_EQ(to.st_uid, 0u) << c.what;
        EXPECT_EQ(to.st_gid, c.owner) << c.what;
    }
    const CgiResult run = RunCgi(sandbox, program, CgiRequest::Get(""));
    EXPECT_EQ(run.out, "placed\n");
}

// Twenty processes place and run one program at once, round after
// round, by link and by copy (as when the build lies on another file
// system than the sandbox): every run finds the whole program, and no
// temporary name is left.
TEST(PlaceProgram, ManyProcessesPlaceAndRunOneProgramAtOnce)
{
    Sandbox sandbox;
    const CgiResult reference = RunCgi(sandbox, kStaffProgram, CgiRequest::Get(""));
    ASSERT_FALSE(reference.out.empty());
    const std::string target = sandbox.www + "/" + std::string(kStaffProgram).substr(
                                                       std::string(kStaffProgram).rfind('/') + 1);
    const int kWorkers = 20, kRounds = 12;
    for (bool byCopy : {false, true}) {
        gPlaceByCopy = byCopy;
        int failed = 0, ran = 0;
        for (int round = 0; round < kRounds; round++) {
            // Each round starts from another file at the target.
            unlink(target.c_str());
            WriteFile(target, ReadFile(kStaffProgram), 0755);
            int gate[2];
            ASSERT_EQ(pipe(gate), 0);
            std::vector<pid_t> workers;
            for (int w = 0; w < kWorkers; w++)
                workers.push_back(ForkChild([&] {
                    close(gate[1]);
                    char byte;
                    while (read(gate[0], &byte, 1) > 0) {
                    }
                    const CgiResult result = RunCgi(sandbox, kStaffProgram, CgiRequest::Get(""));
                    EXPECT_EQ(result.status, reference.status) << result.err;
                    EXPECT_EQ(result.out, reference.out) << result.err;
                }));
            close(gate[0]);
            close(gate[1]);
            for (pid_t pid : workers) {
                ran++;
                failed += !ChildPassed(WaitChild(pid));
            }
        }
        gPlaceByCopy = false;
        EXPECT_EQ(failed, 0) << (byCopy ? "by copy" : "by link") << ", of " << ran;
        EXPECT_EQ(ran, kWorkers * kRounds);
        const std::string listing = sandbox.root + "/listing";
        ASSERT_EQ(system(("ls -A '" + sandbox.www + "' > '" + listing + "'").c_str()), 0);
        EXPECT_EQ(ReadFile(listing).find(".placing-"), std::string::npos) << ReadFile(listing);
    }
}

}  // namespace
