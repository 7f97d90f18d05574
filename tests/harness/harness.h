// Test harness: a sandbox account database and a runner for whole CGI
// requests against the built programs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// Paths of the built programs.
extern const char kStaffProgram[];
extern const char kUserProgram[];

// A temporary tree: ROOT/etc holds passwd, group, shadow and gshadow that
// the programs see through nss_wrapper; ROOT/www is the working directory
// of the program under test; ROOT/bin holds wrapper and fake commands.
// The directory is named /tmp/quorvel-test-PID-XXXXXX after the process
// that made it, which alone removes it, after stopping the processes
// started while it stood.
class ChildGuard;
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    std::string root, etc, www, bin;

    void WritePasswd(const std::string &text) const;
    void WriteGroup(const std::string &text) const;
    void WriteShadow(const std::string &text) const;
    void WriteGshadow(const std::string &text) const;
    // www/cfg_file.cfg, root-owned, mode 0644; empty from the start.
    void WriteConfig(const std::string &text) const;

    // bin/NAME running the real /usr/sbin/NAME -P ROOT.
    std::string WrapCommand(const std::string &name) const;
    // bin/NAME recording its argv and exiting with status.
    std::string FakeCommand(const std::string &name, int status) const;
    // The argv (without argv[0]) of each call of a fake, in call order.
    std::vector<std::vector<std::string>> Recorded(const std::string &name) const;

    std::string Log() const;  // www/quorvel.log, empty when missing

  private:
    pid_t creator_;
    ChildGuard *children_;
};

struct CgiRequest {
    std::optional<std::string> method;        // REQUEST_METHOD
    std::optional<std::string> query;         // QUERY_STRING
    std::optional<std::string> contentLength; // CONTENT_LENGTH
    std::optional<std::string> remoteAddr = std::string("192.0.2.1");
    std::string body;                         // on stdin
    std::map<std::string, std::string> env;   // further variables
    std::optional<uid_t> runAsUid;            // drop to this uid and gid
    std::optional<gid_t> runAsGid;
    std::optional<unsigned long> fileSizeLimit; // RLIMIT_FSIZE, SIGXFSZ ignored
    // RLIMIT_FSIZE soft limit under an unlimited hard one, SIGXFSZ left
    // as it is (what prlimit --fsize=N:unlimited does).
    std::optional<unsigned long> fileSizeSoftLimit;
    bool stdoutReaderGone = false;            // stdout a pipe nobody reads
    std::optional<unsigned long> addressSpaceLimit; // RLIMIT_AS in bytes
    std::optional<std::string> workDir;       // in place of sandbox.www
    // Where the program is placed (a hard link) and run from; the
    // working directory when unset, as an install has it.
    std::optional<std::string> programDir;
    // The placed program is a copy owned by root and this group.
    std::optional<gid_t> programGroup;
    // Further limits as {soft, hard}, set before the uid changes.
    std::map<int, std::pair<unsigned long, unsigned long>> limits;
    std::optional<long> realTimerMicroseconds;  // ITIMER_REAL armed before exec
    std::optional<mode_t> umask;
    // Descriptors given as the program's stdout or stderr (such as a full
    // pipe) in place of the harness's own; what they get is not read.
    int stdoutFd = -1;
    int stderrFd = -1;
    // Scheduling and groups a caller hands over, set before exec.
    std::optional<unsigned long> timerSlackNs;  // PR_SET_TIMERSLACK
    std::optional<int> nice;
    std::optional<int> autogroupNice;  // in a session of the request's own
    std::optional<int> schedPolicy;    // with priority 0, as SCHED_IDLE has
    std::optional<int> cpu;            // affinity to this one CPU
    std::optional<int> ioPriority;     // as ioprio_set takes it: 3 << 13 is idle
    std::vector<gid_t> groups;         // supplementary groups under runAsUid
    // Run in place of the program, with its path as the last argument.
    std::vector<std::string> wrapper;

    static CgiRequest Get(const std::string &query);
    // A POST whose CONTENT_LENGTH is the body's length.
    static CgiRequest Post(const std::string &body);
};

struct CgiResult {
    std::string out;  // stdout bytes
    int status = -1;  // exit status, or -1 when killed
    std::string err;  // stderr bytes
};

// Runs program in sandbox.www (or request.workDir) with only the chosen
// environment plus the nss_wrapper variables that point at the sandbox.
// The program is run from a hard link of it in request.programDir,
// which defaults to the working directory (see PlaceProgram). A program
// still running after gCgiDeadlineSeconds is killed with what it started,
// and reported as a failure that did not finish, with its output so far.
CgiResult RunCgi(const Sandbox &sandbox, const std::string &program,
                 const CgiRequest &request);
extern unsigned gCgiDeadlineSeconds;  // a test may lower it

// The bounds of a CGI run and of a wait for a child: generous, as a hang
// is what they catch, and five times that under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kBoundScale = 5;
#else
constexpr unsigned kBoundScale = 1;
#endif
constexpr unsigned kCgiSeconds = 120 * kBoundScale;
constexpr unsigned kChildSeconds = 300 * kBoundScale;

// A hard link of program in dir under its own name (a copy where no
// link can be made), kept when it is there already; returns its path.
// With group, a fresh copy owned by root and group, mode 0755. Made
// under a name of this process's own and renamed over the target, so
// that any number of processes may place and run one program at once.
std::string PlaceProgram(const std::string &program, const std::string &dir,
                         std::optional<gid_t> group = std::nullopt);
// Places by copy only, as when dir lies on another file system.
extern bool gPlaceByCopy;

// ---- processes a test starts --------------------------------------------

// Runs fn in a child process and returns its PID; the child never
// returns into the caller. It ends with status 0 when fn returned and
// failed no assertion; an exception (a failed harness check among them)
// or a failed EXPECT_* or ASSERT_* writes one line to stderr and ends it
// with 1. The child leads a process group of its own (set on both sides
// of the fork), is killed when its parent dies, and stops what it started
// itself before it ends. Throws when no process can be made.
pid_t ForkChild(const std::function<void()> &fn);

// Waits for a child of ForkChild; its wait status. One still running
// after seconds is stopped with its descendants and reported as a
// failure; its status then tells the signal.
int WaitChild(pid_t pid, unsigned seconds = kChildSeconds);
// The status of a child that has ended (reaped then), or none while it runs.
std::optional<int> PollChild(pid_t pid);
// Stops a child of ForkChild with its group and descendants (SIGTERM,
// then SIGKILL after a short grace) and reaps it; its wait status.
int StopChild(pid_t pid);
// True for a status of exit 0; Describe gives "exit 1", "signal 9".
bool ChildPassed(int status);
std::string DescribeStatus(int status);

// Stops, at the end of its scope, every process started within it that
// still runs: the groups of ForkChild's children and all their
// descendants, and the orphans this process adopted meanwhile (it is a
// child subreaper), even a grandchild that left its group. They get
// SIGTERM, then SIGKILL after a short grace, and are reaped. Every test
// runs inside one, and every Sandbox holds one for its lifetime.
class ChildGuard {
  public:
    ChildGuard();
    ~ChildGuard();
    ChildGuard(const ChildGuard &) = delete;
    ChildGuard &operator=(const ChildGuard &) = delete;

  private:
    unsigned long mark_;
    std::set<pid_t> before_;  // children of this process at the start
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644);
bool PathExists(const std::string &path);
// crypt(3) with an explicit salt or setting, for fixtures and checks.
std::string Crypt(const std::string &password, const std::string &salt);

// The common frame of every page of a program, for byte-exact checks.
std::string PageHeader(const std::string &versionString);
std::string PageFooter();
std::string BackLink(const std::string &cgiName);

// What fn printed to stdout (through the descriptor, so printf counts).
std::string CaptureStdout(const std::function<void()> &fn);

// What fn printed to stdout, and what quorvel.log in the working
// directory held when the first byte of it was written. A buffered
// stdout reaches the page only when flushed; writes holds each chunk
// with the log as it was when the chunk was written.
struct RecordedPage {
    std::string page;
    std::string logAtFirstByte;
    std::vector<std::pair<std::string, std::string>> writes;  // chunk, log
};
RecordedPage RecordPage(const std::function<void()> &fn, bool buffered = false);

// True for a log time stamp "YYYY/MM/DD HH:MM".
bool IsTimeStamp(const std::string &text);

// Percent-encodes all but letters, digits and "-_./", as a form posts it.
std::string FormEncode(const std::string &text);

// Runs the named test of this program again in a child that sees the
// sandbox's accounts through nss_wrapper, for in-process code that reads
// the account databases; true when the child passed. In the child,
// SandboxChildRoot() names the sandbox; it is null elsewhere.
bool RunTestInSandbox(const Sandbox &sandbox, const std::string &test);
const char *SandboxChildRoot();
