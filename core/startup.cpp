// The start of both programs: every belief they hold about their caller,
// checked in order before the request is read, and the frame around a
// request. The caller of a set-user-ID program controls its descriptors,
// signals, limits, environment and working directory.
#include "cgi.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

gid_t gProgramGroup = 0;

void RefuseStartUp(const char *check, const std::string &reason, std::string message)
{
    std::string program = kCgiName;
    const size_t dot = program.rfind(".cgi");
    if (dot != std::string::npos)
        program.resize(dot);
    const std::string line =
        program + ": start-up check failed: " + check + ": " + reason + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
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

void ServeRequest(void (*serve)(), bool staffCodes)
{
    // Pages held from a turn on go out here, after serve has returned and
    // so every turn is released.
    bool outOfMemory = false;
    try {
        ReserveMemory();
        RunStartUp();
        if (setuid(0) != 0)
            throw ErrorCode::NoRoot;
        serve();
        outOfMemory = !WriteHeldPage();
    } catch (ErrorCode code) {
        if (WriteHeldPage())
            PrintErrorPage(code, staffCodes);
        else
            outOfMemory = true;
    } catch (const std::bad_alloc &) {
        // A half-built page of a change is none to show.
        WriteHeldPage(gChangeMade);
        outOfMemory = true;
    }
    if (outOfMemory && gChangeMade)
        PrintChangeMadePage();
    else if (outOfMemory)
        PrintNoRequestDataPage();
    fflush(stdout);
    WriteHeldStderr();
    gRequestData.clear();
}
