// The one way to run an account command: fork and exec of an argv vector.
#include "cgi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const char kSearchPath[] =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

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

// Undoes in the child what the caller set for the program before it
// became root: the command starts as one that root starts. False when
// the file-size limit can't be lifted.
static bool ResetChildState()
{
    umask(022);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    return setrlimit(RLIMIT_FSIZE, &unlimited) == 0;
}

static void PrepareChildDescriptors(int reportFd)
{
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        if (devnull > STDERR_FILENO)
            close(devnull);
    }
    // Nothing the command prints may land in the page.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    if (reportFd > STDERR_FILENO + 1)
        close_range(STDERR_FILENO + 1, static_cast<unsigned>(reportFd) - 1, 0);
    close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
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

    // The child reports a failed exec through this close-on-exec pipe.
    // A caller's ignored SIGCHLD would make the status unreadable.
    signal(SIGCHLD, SIG_DFL);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        PrepareChildDescriptors(report[1]);
        int error = EPERM;
        if (ResetChildState()) {
            for (const std::string &candidate : candidates)
                execve(candidate.c_str(), args.data(), envp);
            error = errno;
        }
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (got > 0)
        return -1;
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
