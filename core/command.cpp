// The one way to run an account command: fork and exec of an argv vector.
#include "cgi.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const char kSearchPath[] =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// What is kept of a command's output; the rest is read and dropped.
static const size_t kKeptOutput = 64 * 1024;

// The programs to try for argv[0]: itself when it holds a slash, else
// each entry of the fixed search path. Built before the fork, so that the
// child allocates nothing.
static std::vector<std::string> ExecCandidates(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return {name};
    std::vector<std::string> candidates;
    const std::string dirs = kSearchPath;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        candidates.push_back(dirs.substr(start, end - start) + "/" + name);
        start = end + 1;
    }
    return candidates;
}

// The least a command gets of each limit, as the system gives it at login.
static const struct {
    int resource;
    rlim_t floor;
} kLimitFloors[] = {
    {RLIMIT_NOFILE, 1024},        {RLIMIT_STACK, 8 * 1024 * 1024},
    {RLIMIT_CPU, RLIM_INFINITY},  {RLIMIT_AS, RLIM_INFINITY},
    {RLIMIT_DATA, RLIM_INFINITY}, {RLIMIT_FSIZE, RLIM_INFINITY},
};

// Raises each limit to its floor: the hard limit first where root may,
// then the soft one as far as the hard one allows. A limit that stays
// below its floor is left; a command that fails under it is told as failed.
static void RaiseChildLimits()
{
    for (const auto &entry : kLimitFloors) {
        struct rlimit limit;
        if (getrlimit(entry.resource, &limit) != 0)
            continue;
        if (limit.rlim_max < entry.floor) {
            struct rlimit raised = {entry.floor, entry.floor};
            if (setrlimit(entry.resource, &raised) == 0)
                continue;
        }
        if (limit.rlim_cur >= entry.floor)
            continue;
        limit.rlim_cur = entry.floor < limit.rlim_max ? entry.floor : limit.rlim_max;
        setrlimit(entry.resource, &limit);
    }
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
}

// Undoes in the child what the caller set for the program before it
// became root: the command starts as one that root starts, in a session
// of its own, away from the caller's terminal.
static void ResetChildState()
{
    setsid();
    umask(022);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    RaiseChildLimits();
}

// stdin on /dev/null, stdout and stderr on the output pipe, nothing else
// open but the report pipe (close-on-exec).
static void PrepareChildDescriptors(int outputFd, int reportFd)
{
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0 && devnull != STDIN_FILENO) {
        dup2(devnull, STDIN_FILENO);
        close(devnull);
    }
    dup2(outputFd, STDOUT_FILENO);
    dup2(outputFd, STDERR_FILENO);
    if (reportFd > STDERR_FILENO + 1)
        close_range(STDERR_FILENO + 1, static_cast<unsigned>(reportFd) - 1, 0);
    close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
}

// Reads what the pipe holds now, at most a bounded amount per call, so
// that a writer that never stops cannot keep the caller from its child.
// Keeps the first kKeptOutput bytes in kept. False once the pipe is at
// its end.
static bool DrainOutput(int fd, std::string &kept)
{
    char buffer[16384];
    for (size_t taken = 0; taken < 16 * sizeof buffer;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN;
        taken += static_cast<size_t>(n);
        if (kept.size() < kKeptOutput)
            kept.append(buffer, std::min(static_cast<size_t>(n), kKeptOutput - kept.size()));
    }
    return true;
}

// Reads the command's output while it runs, until the child has ended:
// a descendant that keeps the pipe open is not waited for. False when
// the child could not be waited for.
static bool WaitAndDrain(pid_t pid, int outputFd, std::string &kept, int &status)
{
    bool open = true;
    while (true) {
        if (open)
            open = DrainOutput(outputFd, kept);
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (open)
                DrainOutput(outputFd, kept);
            return true;
        }
        if (done < 0 && errno != EINTR)
            return false;
        struct pollfd readable = {outputFd, POLLIN, 0};
        poll(&readable, open ? 1 : 0, 20);
    }
}

// What a command printed, as lines of stderr that begin with
// "quorvel: COMMAND: " and hold no control byte: the command repeats
// fields of the request, and no line it prints may pass for one of ours.
static std::string PrefixOutput(const std::string &command, const std::string &output)
{
    const std::string prefix =
        "quorvel: " + ShowControlBytes(command.substr(command.rfind('/') + 1)) + ": ";
    std::string lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        if (end > start) {
            lines += prefix;
            lines += ShowControlBytes(std::string_view(output).substr(start, end - start));
            lines += '\n';
        }
        start = end + 1;
    }
    return lines;
}

int RunCommand(const std::vector<std::string> &argv)
{
    if (argv.empty() || argv[0].empty())
        return -1;
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> candidates = ExecCandidates(argv[0]);
    const std::string pathEntry = std::string("PATH=") + kSearchPath;
    char *const envp[] = {const_cast<char *>(pathEntry.c_str()), nullptr};
    std::string kept;
    kept.reserve(kKeptOutput);

    // The child reports a failed exec through this close-on-exec pipe.
    // A caller's ignored SIGCHLD would make the status unreadable.
    signal(SIGCHLD, SIG_DFL);
    int report[2], output[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    // The child ends by exec or _exit: no buffered page text is written twice.
    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        close(output[0]);
        close(output[1]);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        close(output[0]);
        PrepareChildDescriptors(output[1], report[1]);
        ResetChildState();
        for (const std::string &candidate : candidates)
            execve(candidate.c_str(), args.data(), envp);
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    close(output[1]);
    fcntl(output[0], F_SETFL, O_NONBLOCK);
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);

    int status = 0;
    const bool waited = WaitAndDrain(pid, output[0], kept, status);
    close(output[0]);
    // Written to stderr once the request is done, never while a turn is held.
    try {
        HoldStderrText(PrefixOutput(argv[0], kept));
    } catch (const std::bad_alloc &) {
        // The command has run: its outcome counts more than its output.
    }
    if (!waited || got > 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
