// The start of both programs: every belief they hold about their caller,
// checked in order before the request is read, and the frame around a
// request. The caller of a set-user-ID program controls its descriptors,
// signals, limits, environment and working directory.
#include "cgi.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

gid_t gProgramGroup = 0;

static void WriteRefusalLine(const char *check, const std::string &reason)
{
    std::string program = kCgiName;
    const size_t dot = program.rfind(".cgi");
    if (dot != std::string::npos)
        program.resize(dot);
    const std::string line =
        program + ": start-up check failed: " + check + ": " + reason + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void RefuseStartUp(const char *check, const std::string &reason, std::string message)
{
    WriteRefusalLine(check, reason);
    RaiseMessage(std::move(message));
}

// Descriptors 0 to 2 that the caller left closed are opened on
// /dev/null, so that no file opened later takes their place.
static void OpenStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
        if (fcntl(fd, F_GETFD) < 0)
            RefuseStartUp("descriptors", "cannot open /dev/null as descriptor " +
                                             std::to_string(fd),
                          "標準入出力を開くことができません。");
    }
}

static void IgnoreSignal(int signal)
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) != 0)
        RefuseStartUp("signals", strerror(errno), "シグナルの設定ができません。");
}

// A soft limit below the hard one is lifted; a hard limit that root
// here may not raise refuses the request before anything changes.
static void LiftLimit(int resource, const char *check, const char *message)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY)
        return;
    limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(resource, &limit) != 0)
        RefuseStartUp(check, std::string("cannot be lifted: ") + strerror(errno), message);
}

static void DisarmTimers()
{
    const struct itimerval off = {};
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        if (setitimer(timer, &off, nullptr) != 0)
            RefuseStartUp("timers", strerror(errno), "タイマーを止めることができません。");
    }
}

static void ForbidCoreImage()
{
    const struct rlimit noCore = {0, 0};
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || setrlimit(RLIMIT_CORE, &noCore) != 0)
        RefuseStartUp("core image", strerror(errno),
                      "コアファイルを書かないように設定できません。");
}

static const char kOtherDirectory[] =
    "このプログラムは、インストールされたディレクトリーを作業ディレクトリーにして"
    "起動したときだけ動きます。";

// The working directory must be the one that holds the running program:
// any other root-owned directory may hold a configuration of its own.
static void CheckProgramDirectory()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        RefuseStartUp("program directory",
                      std::string("cannot read /proc/self/exe: ") + strerror(errno),
                      kOtherDirectory);
    path[length] = '\0';
    char *slash = strrchr(path, '/');
    if (slash == nullptr)
        RefuseStartUp("program directory", "/proc/self/exe names no directory",
                      kOtherDirectory);
    const std::string base = slash + 1;
    slash[slash == path ? 1 : 0] = '\0';  // the directory; "/" itself kept
    struct stat program, work, file;
    const int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool same = fd >= 0 && fstat(fd, &program) == 0 && fstat(gWorkDirFd, &work) == 0 &&
                      program.st_dev == work.st_dev && program.st_ino == work.st_ino;
    // The program's file, named once: the directory is root's alone.
    if (same && fstatat(gWorkDirFd, base.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0)
        gProgramGroup = file.st_gid;
    if (fd >= 0)
        close(fd);
    if (!same)
        RefuseStartUp("program directory",
                      "the working directory is not the directory of the program",
                      kOtherDirectory);
}

void RunStartUp()
{
    // Closed standard descriptors would be taken by the log or a command's pipe.
    OpenStandardDescriptors();
    // A root process that has read shadow entries leaves no core file.
    ForbidCoreImage();
    // A reader gone or a file-size limit must fail a write, not kill the
    // process between a change and its log line; the caller's terminal
    // and timers must neither stop nor end it.
    for (int signal : {SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU,
                       SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU})
        IgnoreSignal(signal);
    // Timers survive exec: the caller's would fire in the middle of a change.
    DisarmTimers();
    // The log, the forwarding file and the commands' account files are
    // written whole, or the request is refused here; a CPU limit would
    // end the process between a change and its line.
    LiftLimit(RLIMIT_FSIZE, "file-size limit",
              "ファイルの大きさの制限を外すことができません。制限なしで起動してください。");
    LiftLimit(RLIMIT_CPU, "CPU-time limit",
              "CPU時間の制限を外すことができません。制限なしで起動してください。");
    // What the programs create is not shaped by the caller's mask.
    umask(022);
    // The log's clock is the machine's, not the caller's.
    if (unsetenv("TZ") != 0)
        RefuseStartUp("environment", strerror(errno), "環境変数を設定できません。");
    // Only a root-owned directory that nobody else may write is trusted,
    // and only the one the program is installed in.
    OpenWorkDirectory();
    CheckProgramDirectory();
    // The commands and bounds come from the configuration: none, or a
    // line that can't be read, serves nothing.
    const std::map<std::string, std::string> config = ReadConfigFile("cfg_file.cfg");

    static char outputBuffer[65536];
    setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    gRequestData.clear();
    gRequestData = ReadCGIRequest();
    ParseCGIData(gRequestData);
    // Configuration keys are never request names: the settings replace nothing.
    for (const auto &setting : config)
        gCGIData[setting.first] = setting.second;
}

// The kernel's own timer slack: 0 would give back the caller's.
static const unsigned long kDefaultTimerSlackNs = 50000;
static const char kNoSchedulingReset[] =
    "呼び出し元のスケジューリングの設定を元に戻すことができません。";

void ResetAutogroupNice(const char *path)
{
    FILE *file = fopen(path, "r+e");
    if (file == nullptr)
        return;
    const int first = fgetc(file);
    if (first == EOF && feof(file)) {
        fclose(file);
        return;
    }
    ungetc(first, file);
    int nice = 0;
    const bool read = fscanf(file, "%*s nice %d", &nice) == 1;
    bool reset = read && nice == 0;
    if (read && nice != 0) {
        rewind(file);
        reset = fputs("0", file) >= 0 && fflush(file) == 0;
    }
    const int error = errno;
    fclose(file);
    if (!reset)
        RefuseStartUp("autogroup nice",
                      read ? strerror(error) : std::string("cannot read ") + path,
                      kNoSchedulingReset);
}

void ResetCallerState()
{
    // The commands start with root's groups, and what root creates is root's.
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0) {
        WriteRefusalLine("groups", strerror(errno));
        throw ErrorCode::NoRoot;
    }
    // Timer slack survives exec: the caller's would stretch every wait
    // while a turn is held.
    if (prctl(PR_SET_TIMERSLACK, kDefaultTimerSlackNs, 0, 0, 0) != 0)
        RefuseStartUp("timer slack", strerror(errno), kNoSchedulingReset);
    // A nice value, an idle policy, one CPU or an idle I/O class of the
    // caller's would make a request that holds a turn crawl.
    if (setpriority(PRIO_PROCESS, 0, 0) != 0)
        RefuseStartUp("nice", strerror(errno), kNoSchedulingReset);
    ResetAutogroupNice("/proc/self/autogroup");
    const struct sched_param normal = {};
    if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0)
        RefuseStartUp("scheduling policy", strerror(errno), kNoSchedulingReset);
    // Every CPU: the kernel narrows the set to those the cgroup's cpuset allows.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        CPU_SET(cpu, &all);
    if (sched_setaffinity(0, sizeof all, &all) != 0)
        RefuseStartUp("CPU affinity", strerror(errno), kNoSchedulingReset);
    const int kIoprioWhoProcess = 1, kIoprioDefault = 0;  // class none: by the nice value
    if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioDefault) != 0)
        RefuseStartUp("I/O priority", strerror(errno), kNoSchedulingReset);
    // Whoever owns the process's cgroup can freeze or kill it mid-change.
    const std::string owned = FindCallerCgroup("/proc/self/cgroup", "/proc/self/mountinfo", "");
    std::string shown = ShowControlBytes(owned);
    std::replace(shown.begin(), shown.end(), '\n', '?');
    if (!owned.empty())
        RefuseStartUp("cgroup", shown,
                      "このプログラムは、root以外が管理するcgroupの中では動きません。");
}

void ServeRequest(void (*serve)(), bool staffCodes)
{
    // A page held while a turn was is out once the turn is released.
    bool outOfMemory = false;
    gHeldPageLost = false;
    try {
        ReserveMemory();
        RunStartUp();
        if (setuid(0) != 0)
            throw ErrorCode::NoRoot;
        ResetCallerState();
        serve();
    } catch (ErrorCode code) {
        if (!gHeldPageLost)
            PrintErrorPage(code, staffCodes);
    } catch (const std::bad_alloc &) {
        outOfMemory = true;
    }
    if ((outOfMemory || gHeldPageLost) && gChangeMade)
        PrintChangeMadePage();
    else if (outOfMemory || gHeldPageLost)
        PrintNoRequestDataPage();
    fflush(stdout);
    WriteHeldStderr();
    gRequestData.clear();
}
