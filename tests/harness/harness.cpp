/*
 * Holds the fixtures the tests share. Sandbox builds a throwaway tree of etc, www and bin with the
 * user and group databases and the program configuration, writes wrapped or recording fake
 * commands, and reads back what they recorded. RunCgi places the built program in the working
 * directory, forks it with a CGI environment, feeds the body from a separate writer child, and
 * collects stdout and stderr before a deadline. Every child starts through ForkChild, which
 * records it with a serial; ChildGuard and StopProcesses use that list, with this process as
 * subreaper, to end and reap whatever a test leaves running. The rest builds expected page pieces
 * and captures output of code run in process.
 */
#include "harness.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

const char kStaffProgram[] = QUORVEL_STAFF_BIN;
const char kUserProgram[] = QUORVEL_USER_BIN;

// Reads errno for its message, so it must be called right after the call that failed, before
// anything else can change errno.
static void Check(bool ok, const std::string &what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + strerror(errno));
}

// A missing or unreadable file yields an empty string, which the tests read as an empty log.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Unlinking first makes a new file, so writing never goes through an existing file or link; fchmod
// then sets the exact mode, which open's mode leaves subject to the umask.
void WriteFile(const std::string &path, const std::string &text, mode_t mode)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    Check(fd >= 0, "open " + path);
    Check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
          "write " + path);
    fchmod(fd, mode);
    close(fd);
}

// lstat, so a dangling symbolic link still counts as present.
bool PathExists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A failed crypt_r yields an empty string.
std::string Crypt(const std::string &password, const std::string &salt)
{
    struct crypt_data data = {};
    const char *hash = crypt_r(password.c_str(), salt.c_str(), &data);
    return hash ? hash : "";
}

// creator_ lets the destructor tell the process that made the sandbox from a forked child holding
// a copy of it.
Sandbox::Sandbox() : creator_(getpid()), children_(new ChildGuard)
{
    std::string tmpl = "/tmp/quorvel-test-" + std::to_string(creator_) + "-XXXXXX";
    Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    root = tmpl;
    chmod(root.c_str(), 0755);  // homes below must be reachable
    etc = root + "/etc";
    www = root + "/www";
    bin = root + "/bin";
    // record holds FakeCommand's call files.
    for (const std::string &dir : {etc, www, bin, etc + "/default", root + "/record",
                                   root + "/home"})
        Check(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + dir);
    // The programs trust only a working directory that nobody else may write.
    Check(chmod(www.c_str(), 0755) == 0, "chmod " + www);
    WritePasswd("root:x:0:0:root:/root:/bin/bash\n");
    WriteGroup("root:x:0:\n");
    WriteShadow("root:*:19000:0:99999:7:::\n");
    WriteGshadow("root:*::\n");
    // The programs serve nothing without a configuration; every key unset.
    WriteConfig("");
    // shadow-utils reads these below its prefix.
    if (PathExists("/etc/login.defs"))
        WriteFile(etc + "/login.defs", ReadFile("/etc/login.defs"));
    if (PathExists("/etc/default/useradd"))
        WriteFile(etc + "/default/useradd", ReadFile("/etc/default/useradd"));
}

// The guard is deleted before rm runs, so children started since the sandbox was made are stopped
// first. Setting QUORVEL_KEEP_SANDBOX leaves the tree in place. Failures are only printed, because
// a destructor must not throw.
Sandbox::~Sandbox()
{
    if (getpid() != creator_)
        return;  // a copy in a child: the creator removes it
    delete children_;  // nothing may write in it any more
    if (getenv("QUORVEL_KEEP_SANDBOX"))
        return;
    try {
        const int status = WaitChild(ForkChild([this] {
            execl("/bin/rm", "rm", "-rf", "--", root.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }));
        if (!ChildPassed(status))
            fprintf(stderr, "sandbox %s not removed: rm %s\n", root.c_str(),
                    DescribeStatus(status).c_str());
    } catch (const std::exception &e) {
        fprintf(stderr, "sandbox %s not removed: %s\n", root.c_str(), e.what());
    }
}

void Sandbox::WritePasswd(const std::string &text) const { WriteFile(etc + "/passwd", text); }
void Sandbox::WriteGroup(const std::string &text) const { WriteFile(etc + "/group", text); }
void Sandbox::WriteShadow(const std::string &text) const { WriteFile(etc + "/shadow", text, 0640); }
void Sandbox::WriteGshadow(const std::string &text) const { WriteFile(etc + "/gshadow", text, 0640); }
void Sandbox::WriteConfig(const std::string &text) const { WriteFile(www + "/cfg_file.cfg", text); }

// The script runs the system command of that name from /usr/sbin with -P and the sandbox root,
// passing every argument through.
std::string Sandbox::WrapCommand(const std::string &name) const
{
    std::string path = bin + "/" + name;
    WriteFile(path, "#!/bin/sh\nexec /usr/sbin/" + name + " -P '" + root + "' \"$@\"\n", 0755);
    return path;
}

// Each call counts the files already in its record directory and stores its arguments, each
// NUL-terminated, under that number. It writes a .tmp file first and renames it, so Recorded never
// sees a partial file. Then it exits with status.
std::string Sandbox::FakeCommand(const std::string &name, int status) const
{
    std::string path = bin + "/" + name;
    std::string dir = root + "/record/" + name;
    mkdir(dir.c_str(), 0755);
    WriteFile(path,
              "#!/bin/sh\n"
              "d='" + dir + "'\n"
              "n=$(ls \"$d\" | wc -l)\n"
              "for a in \"$@\"; do printf '%s\\000' \"$a\"; done > \"$d/$n.tmp\"\n"
              "mv \"$d/$n.tmp\" \"$d/$n\"\n"
              "exit " + std::to_string(status) + "\n",
              0755);
    return path;
}

// Reads 0, 1, 2 and so on up to the first missing file. The NUL after each argument ends its
// split, so a call with one empty argument records {""} and a call with none records {}.
std::vector<std::vector<std::string>> Sandbox::Recorded(const std::string &name) const
{
    std::vector<std::vector<std::string>> calls;
    for (int n = 0;; n++) {
        std::string path = root + "/record/" + name + "/" + std::to_string(n);
        if (!PathExists(path))
            break;
        std::string data = ReadFile(path);
        std::vector<std::string> args;
        size_t start = 0;
        while (start < data.size()) {
            size_t end = data.find('\0', start);
            args.push_back(data.substr(start, end - start));
            start = end + 1;
        }
        calls.push_back(args);
    }
    return calls;
}

std::string Sandbox::Log() const
{
    return ReadFile(www + "/quorvel.log");
}

// Get sets only the method and query. Post also sets CONTENT_LENGTH to the body's byte count.
CgiRequest CgiRequest::Get(const std::string &query)
{
    CgiRequest request;
    request.method = "GET";
    request.query = query;
    return request;
}

CgiRequest CgiRequest::Post(const std::string &body)
{
    CgiRequest request;
    request.method = "POST";
    request.body = body;
    request.contentLength = std::to_string(body.size());
    return request;
}

// Nothing of the test's own environment passes except UBSAN_OPTIONS. The preloaded wrapper points
// the program's user and group lookups at the sandbox files. request.env is applied last, so it
// can replace any key.
static std::vector<std::string> BuildEnvironment(const Sandbox &sandbox,
                                                 const CgiRequest &request)
{
    std::map<std::string, std::string> env = {
        {"LD_PRELOAD", "libnss_wrapper.so"},
        {"NSS_WRAPPER_PASSWD", sandbox.etc + "/passwd"},
        {"NSS_WRAPPER_GROUP", sandbox.etc + "/group"},
        {"NSS_WRAPPER_SHADOW", sandbox.etc + "/shadow"},
    };
    // The sanitizer runtime must tolerate the preloaded wrapper.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    if (const char *ubsan = getenv("UBSAN_OPTIONS"))
        env["UBSAN_OPTIONS"] = ubsan;
    if (request.method)
        env["REQUEST_METHOD"] = *request.method;
    if (request.query)
        env["QUERY_STRING"] = *request.query;
    if (request.contentLength)
        env["CONTENT_LENGTH"] = *request.contentLength;
    if (request.remoteAddr)
        env["REMOTE_ADDR"] = *request.remoteAddr;
    for (const auto &entry : request.env)
        env[entry.first] = entry.second;
    std::vector<std::string> list;
    for (const auto &entry : env)
        list.push_back(entry.first + "=" + entry.second);
    return list;
}

// Forces PlaceProgram to copy instead of hard-linking. The deadline bounds each RunCgi.
bool gPlaceByCopy = false;
unsigned gCgiDeadlineSeconds = kCgiSeconds;

// A copy of program at path, which must not exist, made without opening
// anything but the two of them.
static void CopyProgram(const std::string &program, const std::string &path, gid_t group)
{
    int from = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    Check(from >= 0, "open " + program);
    // O_EXCL refuses an existing file, and mode 0700 keeps the file from running until the copy is
    // complete.
    int to = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (to < 0)
        close(from);
    Check(to >= 0, "create " + path);
    char buffer[65536];
    ssize_t n;
    bool ok = true;
    // Reads until end of file or an error, retrying on EINTR; the inner loop finishes short
    // writes.
    while (ok && ((n = read(from, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
        for (ssize_t done = 0; ok && n > 0 && done < n;) {
            const ssize_t wrote = write(to, buffer + done, static_cast<size_t>(n - done));
            ok = wrote > 0;
            done += wrote;
        }
    // Success needs a clean end of file, then owner 0 with the given group, then mode 0755.
    ok = ok && n == 0 && fchown(to, 0, group) == 0 && fchmod(to, 0755) == 0;
    // Keeps the error of the failing step, so the close calls cannot replace it in the report.
    const int saved = errno;
    close(from);
    ok = close(to) == 0 && ok;
    if (!ok)
        unlink(path.c_str());
    errno = saved;
    Check(ok, "copy " + program + " to " + path);
}

// Returns dir plus the program's base name. When no group is asked for and copying is not forced,
// an existing target that is already the same inode is reused as it is.
std::string PlaceProgram(const std::string &program, const std::string &dir,
                         std::optional<gid_t> group)
{
    const std::string target = dir + "/" + program.substr(program.rfind('/') + 1);
    struct stat from, to;
    Check(stat(program.c_str(), &from) == 0, "stat " + program);
    if (!group && !gPlaceByCopy && lstat(target.c_str(), &to) == 0 &&
        to.st_dev == from.st_dev && to.st_ino == from.st_ino)
        return target;
    // Made whole under a name of this process's own, then renamed over
    // the target: another process running it sees the old file or the
    // new one, never none and never a part.
    static unsigned long serial = 0;
    const std::string temp = target + ".placing-" + std::to_string(getpid()) + "-" +
                             std::to_string(++serial);
    unlink(temp.c_str());
    // Copies when a group is wanted, when copying is forced, or when the hard link fails, as it
    // does across file systems.
    if (group || gPlaceByCopy || link(program.c_str(), temp.c_str()) != 0)
        CopyProgram(program, temp, group.value_or(0));
    const bool renamed = rename(temp.c_str(), target.c_str()) == 0;
    const int saved = errno;
    // A rename between two names of one file leaves both.
    unlink(temp.c_str());
    errno = saved;
    Check(renamed, "rename " + temp + " to " + target);
    return target;
}

// ---- processes a test starts --------------------------------------------

namespace {

// Steady-clock seconds, unaffected by changes to the wall clock.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ForkChild's children not yet reaped, each with the serial of its start.
std::vector<std::pair<pid_t, unsigned long>> gStarted;
// Rises by one for each ForkChild, so a guard can select the children started after its mark.
unsigned long gSerial = 0;

void Forget(pid_t pid)
{
    gStarted.erase(std::remove_if(gStarted.begin(), gStarted.end(),
                                  [pid](const auto &entry) { return entry.first == pid; }),
                   gStarted.end());
}

// Reads the children file of every thread, since a child belongs to the thread that forked it. A
// process that is gone yields an empty list.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return children;
    while (const struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::istringstream in(ReadFile(tasks + "/" + entry->d_name + "/children"));
        pid_t child;
        while (in >> child)
            children.push_back(child);
    }
    closedir(dir);
    return children;
}

// The roots and all their descendants.
std::set<pid_t> Tree(const std::vector<pid_t> &roots)
{
    std::set<pid_t> all;
    std::vector<pid_t> todo = roots;
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        if (all.insert(pid).second)
            for (pid_t child : ChildrenOf(pid))
                todo.push_back(child);
    }
    return all;
}

// Ends groups (children of ForkChild, not yet reaped), the processes
// below them, and, with adopt, the children of this process outside kept
// (orphans it adopted): SIGTERM, then SIGKILL after grace seconds. Reaps
// every child of this process among them; the status of each of groups.
std::map<pid_t, int> StopProcesses(std::vector<pid_t> groups, const std::set<pid_t> &kept,
                                   bool adopt, double grace)
{
    std::map<pid_t, int> statuses;
    std::set<pid_t> outer;  // children of ForkChild that others own
    for (const auto &entry : gStarted)
        outer.insert(entry.first);
    for (pid_t pid : groups)
        outer.erase(pid);
    // An adopted process belongs to this call unless it was there before the guard or belongs to
    // another unreaped ForkChild outside groups.
    auto mine = [&](pid_t pid) { return !kept.count(pid) && !outer.count(pid); };
    // Children in groups are reaped with their status kept. Adopted orphans are reaped with their
    // status dropped.
    auto reap = [&] {
        for (pid_t pid : groups) {
            int status = 0;
            if (!statuses.count(pid) && waitpid(pid, &status, WNOHANG) == pid) {
                statuses[pid] = status;
                Forget(pid);
            }
        }
        if (adopt)
            for (pid_t pid : ChildrenOf(getpid()))
                if (mine(pid) && !std::count(groups.begin(), groups.end(), pid))
                    waitpid(pid, nullptr, WNOHANG);
    };
    auto alive = [&] {
        std::vector<pid_t> roots;
        for (pid_t pid : groups)
            if (!statuses.count(pid))
                roots.push_back(pid);
        if (adopt)
            for (pid_t pid : ChildrenOf(getpid()))
                if (mine(pid))
                    roots.push_back(pid);
        return Tree(roots);
    };
    // kill on -pid reaches the whole group while the leader is unreaped, so its pid can't be
    // reused. Each live descendant is then signalled alone, to reach any that left the group.
    auto signal = [&](int sig) {
        for (pid_t pid : groups)
            if (!statuses.count(pid))
                kill(-pid, sig);  // not reaped: the group is still ours
        for (pid_t pid : alive())
            kill(pid, sig);
    };
    reap();
    if (alive().empty())
        return statuses;
    signal(SIGTERM);
    bool killed = false;
    for (double until = Now() + grace;;) {
        reap();
        if (alive().empty())
            break;
        // Once grace runs out it switches to SIGKILL and allows 60 more seconds. With a grace of 0
        // this happens on the first round.
        if (Now() > until) {
            if (killed)
                break;  // stuck in the kernel: leave it
            killed = true;
            until = Now() + 60;
        }
        // Again each round: an orphan seen only once its parent went (a
        // grandchild in a session of its own) gets the signal too.
        signal(killed ? SIGKILL : SIGTERM);
        usleep(5000);
    }
    return statuses;
}

// Waits for a child until deadline (steady clock); false when it still runs.
bool WaitUntil(pid_t pid, int &status, double deadline)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    while (true) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        // Any waitpid error but EINTR counts as ended with status -1.
        if (got == pid || (got < 0 && errno != EINTR)) {
            if (got < 0)
                status = -1;  // not ours, or reaped before
            Forget(pid);
            ended = true;
            break;
        }
        const double left = deadline - Now();
        if (left <= 0)
            break;
        const int wait = static_cast<int>(std::min(left * 1000 + 1, 1000.0));
        struct pollfd ready = {fd, POLLIN, 0};
        if (fd < 0 || poll(&ready, 1, wait) < 0)
            usleep(5000);
    }
    if (fd >= 0)
        close(fd);
    return ended;
}

// Counts the failed parts of the running test; outside a test it gives 0.
int FailedParts()
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    if (!test)
        return 0;
    int failed = 0;
    for (int i = 0; i < test->result()->total_part_count(); i++)
        failed += test->result()->GetTestPartResult(i).failed();
    return failed;
}

// The child becomes a subreaper, so its orphaned descendants come to it and the guard stops them.
// Failures recorded during fn turn into exit 1. _exit skips the static destructors and
// test-framework teardown copied from the parent, so stdout is flushed by hand first.
[[noreturn]] void RunChild(const std::function<void()> &fn)
{
    gStarted.clear();  // the parent's, not ours
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int failedBefore = FailedParts();
    std::string why;
    try {
        ChildGuard guard;
        fn();
    } catch (const std::exception &e) {
        why = e.what();
    } catch (...) {
        why = "an exception";
    }
    if (why.empty() && FailedParts() > failedBefore)
        why = "a failed assertion";
    fflush(stdout);
    if (why.empty())
        _exit(0);
    fprintf(stderr, "child %d ended by %s\n", static_cast<int>(getpid()), why.c_str());
    fflush(stderr);
    _exit(1);
}

// Every test runs inside a ChildGuard; orphans come to the test process.
class GuardEachTest : public testing::EmptyTestEventListener {
    std::unique_ptr<ChildGuard> guard_;
    void OnTestStart(const testing::TestInfo &) override { guard_.reset(new ChildGuard); }
    void OnTestEnd(const testing::TestInfo &) override { guard_.reset(); }
};

// Runs at static initialization, before any test: it makes the test process a subreaper and
// registers the listener.
const bool gGuardEachTest = [] {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing::UnitTest::GetInstance()->listeners().Append(new GuardEachTest);
    return true;
}();

}  // namespace

pid_t ForkChild(const std::function<void()> &fn)
{
    // Flushing before fork keeps buffered output from being written twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        // The child leads its own process group and dies with its parent. The getppid check covers
        // a parent that died before prctl took effect.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        RunChild(fn);
    }
    setpgid(pid, pid);  // whichever side runs first; fails once it has run exec
    gStarted.emplace_back(pid, ++gSerial);
    return pid;
}

// On timeout it stops the child, records a test failure, and returns the status from stopping it,
// or -1.
int WaitChild(pid_t pid, unsigned seconds)
{
    int status = 0;
    if (WaitUntil(pid, status, Now() + seconds))
        return status;
    status = StopChild(pid);
    ADD_FAILURE() << "child " << pid << " did not finish within " << seconds << " s; "
                  << DescribeStatus(status);
    return status;
}

std::optional<int> PollChild(pid_t pid)
{
    int status = 0;
    if (WaitUntil(pid, status, 0))
        return status;
    return std::nullopt;
}

// Uses a 2 s grace and adopts nothing. It returns -1 when the child was not reaped.
int StopChild(pid_t pid)
{
    const std::map<pid_t, int> statuses = StopProcesses({pid}, {}, false, 2);
    const auto found = statuses.find(pid);
    return found == statuses.end() ? -1 : found->second;
}

bool ChildPassed(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string DescribeStatus(int status)
{
    if (status == -1)
        return "not reaped";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// mark_ is the next serial, so only children started after construction are ended. before_ holds
// the children present now, which are left alone when orphans are adopted.
ChildGuard::ChildGuard() : mark_(gSerial + 1)
{
    for (pid_t pid : ChildrenOf(getpid()))
        before_.insert(pid);
}

ChildGuard::~ChildGuard()
{
    std::vector<pid_t> groups;
    for (const auto &entry : gStarted)
        if (entry.second >= mark_)
            groups.push_back(entry.first);
    StopProcesses(groups, before_, true, 2);
}

// In the request's child: the caller's scheduling; false when a setting failed.
static bool SetCallerScheduling(const CgiRequest &request)
{
    if (request.timerSlackNs && prctl(PR_SET_TIMERSLACK, *request.timerSlackNs, 0, 0, 0) != 0)
        return false;
    if (request.nice && setpriority(PRIO_PROCESS, 0, *request.nice) != 0)
        return false;
    if (request.autogroupNice) {
        // Never the autogroup of the test's own session. This child leads
        // its process group and can't start a session: a grandchild runs
        // the program there, and this child passes on its exit status.
        const pid_t inner = fork();
        if (inner < 0)
            return false;
        if (inner > 0) {
            int status = 0;
            while (waitpid(inner, &status, 0) < 0 && errno == EINTR) {
            }
            // Passes on the grandchild's result, with death by signal n given as 128 + n.
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const std::string nice = std::to_string(*request.autogroupNice);
        // setsid starts a new session, and so a new autogroup, whose nice value is then written.
        int fd = setsid() < 0 ? -1 : open("/proc/self/autogroup", O_WRONLY);
        if (fd < 0 || write(fd, nice.data(), nice.size()) < 0)
            return false;
        close(fd);
    }
    if (request.schedPolicy) {
        // A zero priority, as the non-real-time policies require.
        const struct sched_param param = {};
        if (sched_setscheduler(0, *request.schedPolicy, &param) != 0)
            return false;
    }
    if (request.cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(*request.cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            return false;
    }
    // which = 1 selects a single process, and who = 0 means the calling one.
    if (request.ioPriority && syscall(SYS_ioprio_set, 1, 0, *request.ioPriority) != 0)
        return false;
    return true;
}

CgiResult RunCgi(const Sandbox &sandbox, const std::string &givenProgram,
                 const CgiRequest &request)
{
    // envp points into env, which outlives execve because both live in this frame.
    std::vector<std::string> env = BuildEnvironment(sandbox, request);
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    Check(pipe(in) == 0 && pipe(out) == 0, "pipe");
    // The pipe is left with no reader, so the program's writes to stdout fail; the test side reads
    // end of file from /dev/null at once.
    if (request.stdoutReaderGone) {
        close(out[0]);
        out[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // stderr goes to a file, not a pipe, so the program never blocks on it.
    FILE *err = tmpfile();
    Check(err != nullptr, "tmpfile");
    const std::string workDir = request.workDir.value_or(sandbox.www);
    const std::string program =
        PlaceProgram(givenProgram, request.programDir.value_or(workDir), request.programGroup);
    // wrapper arguments come first, and execve runs argv[0] as a path.
    std::vector<char *> argv;
    for (const std::string &arg : request.wrapper)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(const_cast<char *>(program.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ForkChild([&] {
        dup2(in[0], STDIN_FILENO);
        dup2(request.stdoutFd >= 0 ? request.stdoutFd : out[1], STDOUT_FILENO);
        dup2(request.stderrFd >= 0 ? request.stderrFd : fileno(err), STDERR_FILENO);
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        // Exit 126 marks a setup step that failed in the child, and 127 a failed exec.
        if (chdir(workDir.c_str()) != 0)
            _exit(126);
        if (request.addressSpaceLimit) {
            struct rlimit limit = {*request.addressSpaceLimit, *request.addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(126);
        }
        if (request.fileSizeLimit) {
            struct rlimit limit = {*request.fileSizeLimit, *request.fileSizeLimit};
            // With SIGXFSZ ignored, passing the limit makes write fail with EFBIG instead of
            // killing the program.
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        if (request.fileSizeSoftLimit) {
            struct rlimit limit = {*request.fileSizeSoftLimit, RLIM_INFINITY};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        for (const auto &limit : request.limits) {
            const struct rlimit value = {limit.second.first, limit.second.second};
            if (setrlimit(limit.first, &value) != 0)
                _exit(126);
        }
        if (request.umask)
            umask(*request.umask);
        if (request.runAsUid) {
            gid_t gid = request.runAsGid.value_or(*request.runAsUid);
            // setgroups and setgid come before setuid, which gives up the right to change them.
            // The group defaults to the uid's number.
            if (setgroups(request.groups.size(), request.groups.data()) != 0 || setgid(gid) != 0 ||
                setuid(*request.runAsUid) != 0)
                _exit(126);
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // the change of uid cleared it
        }
        if (!SetCallerScheduling(request))
            _exit(126);
        if (request.realTimerMicroseconds) {
            struct itimerval timer = {};
            timer.it_value.tv_sec = *request.realTimerMicroseconds / 1000000;
            timer.it_value.tv_usec = *request.realTimerMicroseconds % 1000000;
            if (setitimer(ITIMER_REAL, &timer, nullptr) != 0)
                _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    });
    // The write end is closed before the writer forks, so only the program holds it and end of
    // file comes when the program closes its stdout.
    close(in[0]);
    close(out[1]);
    // A writer child keeps a large body from blocking against our reads;
    // a program that reads no more of it ends it.
    const pid_t writer = ForkChild([&] {
        close(out[0]);
        // With SIGPIPE ignored, a program that stops reading makes write fail, and the writer ends
        // normally.
        signal(SIGPIPE, SIG_IGN);
        size_t done = 0;
        while (done < request.body.size()) {
            ssize_t n = write(in[1], request.body.data() + done, request.body.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    });
    // Closing this end here leaves the writer as the only one holding it, so the program sees end
    // of input when the writer finishes.
    close(in[1]);
    CgiResult result;
    const double deadline = Now() + gCgiDeadlineSeconds;
    char buffer[65536];
    bool finished = true;
    while (out[0] >= 0) {
        const double left = deadline - Now();
        if (left <= 0) {
            finished = false;
            break;
        }
        struct pollfd ready = {out[0], POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::min(left * 1000 + 1, 1000.0))) <= 0)
            continue;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            result.out.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(out[0]);
            out[0] = -1;
        }
    }
    if (out[0] >= 0)
        close(out[0]);
    int status = -1;
    // After end of file it waits for the exit within the same deadline.
    if (finished && !WaitUntil(pid, status, deadline))
        finished = false;
    if (!finished) {
        // A grace of 0 sends SIGKILL right after SIGTERM.
        const std::map<pid_t, int> statuses = StopProcesses({pid, writer}, {}, false, 0);
        status = statuses.count(pid) ? statuses.at(pid) : -1;
    }
    // status is set only for a normal exit.
    if (status != -1 && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    // The program is gone: nobody reads what the writer has left.
    const std::optional<int> writerStatus = PollChild(writer);
    if (!writerStatus)
        StopChild(writer);
    else if (finished && !ChildPassed(*writerStatus))
        ADD_FAILURE() << "the writer of the body ended by " << DescribeStatus(*writerStatus);
    rewind(err);
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, err)) > 0)
        result.err.append(buffer, got);
    fclose(err);
    // Still shown, as when the program wrote to the test's own stderr.
    fwrite(result.err.data(), 1, result.err.size(), stderr);
    if (!finished)
        ADD_FAILURE() << program << " did not finish within " << gCgiDeadlineSeconds
                      << " s and was killed; its output so far:\n"
                      << result.out << "\nand its stderr:\n" << result.err;
    return result;
}

// The version string appears in both the GENERATOR meta tag and the title. The charset is euc-jp.
std::string PageHeader(const std::string &versionString)
{
    return "Content-Type: text/html\n\n"
           "<HTML>\n<HEAD>\n"
           "<META NAME=\"robots\" CONTENT=\"noindex,nofollow\">\n"
           "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html;charset=euc-jp\">\n"
           "<META NAME=\"GENERATOR\" CONTENT=\"" + versionString + "\">\n"
           "<TITLE>" + versionString + "</TITLE>\n"
           "</HEAD>\n<BODY TEXT=\"#000000\" LINK=\"#0000FF\" VLINK=\"#0000FF\" "
           "BGCOLOR=\"#EEEEFF\">\n<CENTER>\n";
}

std::string PageFooter()
{
    return "</CENTER>\n</BODY>\n</HTML>\n";
}

std::string BackLink(const std::string &cgiName)
{
    return "<A HREF=\"./" + cgiName + "\">ここ</A>を押して元に戻ってください。<BR>\n"
           "（キャッシュを表示させないために、ブラウザの「戻る」は押さないでください）\n";
}

// Points file descriptor 1 at a temporary file while fn runs. Restore flushes and puts stdout back
// even if fn throws, and the file is read only after that.
std::string CaptureStdout(const std::function<void()> &fn)
{
    fflush(stdout);
    FILE *tmp = tmpfile();
    Check(tmp != nullptr, "tmpfile");
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    struct Restore {
        int saved;
        ~Restore()
        {
            fflush(stdout);
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
    };
    {
        Restore restore{saved};
        fn();
    }
    rewind(tmp);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, tmp)) > 0)
        out.append(buffer, n);
    fclose(tmp);
    return out;
}

static RecordedPage *gRecording = nullptr;

// At each write it reads quorvel.log from the current directory and stores it beside the bytes, so
// a test can see whether a log line existed before a page byte went out.
static ssize_t RecordPageWrite(void *, const char *data, size_t size)
{
    const std::string log = ReadFile("quorvel.log");
    if (gRecording->page.empty())
        gRecording->logAtFirstByte = log;
    gRecording->page.append(data, size);
    gRecording->writes.emplace_back(std::string(data, size), log);
    return static_cast<ssize_t>(size);
}

// Replaces the stdout stream, not descriptor 1. Buffered mode holds up to 64 KiB until a flush or
// close; unbuffered mode passes each stdio call through. Restore closes the stream before clearing
// gRecording, so the last buffered bytes are still recorded.
RecordedPage RecordPage(const std::function<void()> &fn, bool buffered)
{
    RecordedPage recorded;
    cookie_io_functions_t io = {nullptr, RecordPageWrite, nullptr, nullptr};
    FILE *page = fopencookie(nullptr, "w", io);
    Check(page != nullptr, "fopencookie");
    if (buffered)
        setvbuf(page, nullptr, _IOFBF, 1 << 16);
    else
        setvbuf(page, nullptr, _IONBF, 0);
    gRecording = &recorded;
    FILE *saved = stdout;
    stdout = page;
    struct Restore {
        FILE *saved, *page;
        ~Restore()
        {
            stdout = saved;
            fclose(page);
            gRecording = nullptr;
        }
    };
    {
        Restore restore{saved, page};
        fn();
    }
    return recorded;
}

// Accepts exactly 16 characters: any digit where the shape has '0', and the same character
// elsewhere.
bool IsTimeStamp(const std::string &text)
{
    const std::string shape = "0000/00/00 00:00";
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); i++)
        if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i])
            return false;
    return true;
}

// Keeps letters, digits and "-_./" and writes every other byte as uppercase %XX, a space included:
// "a b&" becomes "a%20b%26".
std::string FormEncode(const std::string &text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Runs this same test binary again with a filter for one test, passing the sandbox root and the
// wrapper settings in its environment. It passes when that run exits 0.
bool RunTestInSandbox(const Sandbox &sandbox, const std::string &test)
{
    const pid_t pid = ForkChild([&] {
        setenv("QUORVEL_SANDBOX_ROOT", sandbox.root.c_str(), 1);
        setenv("LD_PRELOAD", "libnss_wrapper.so", 1);
        setenv("NSS_WRAPPER_PASSWD", (sandbox.etc + "/passwd").c_str(), 1);
        setenv("NSS_WRAPPER_GROUP", (sandbox.etc + "/group").c_str(), 1);
        setenv("NSS_WRAPPER_SHADOW", (sandbox.etc + "/shadow").c_str(), 1);
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
        const std::string filter = "--gtest_filter=" + test;
        execl("/proc/self/exe", "sandbox-child", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    });
    return ChildPassed(WaitChild(pid));
}

// Null unless this process was started by RunTestInSandbox.
const char *SandboxChildRoot()
{
    return getenv("QUORVEL_SANDBOX_ROOT");
}
