// peak_rss FILE PROGRAM: runs PROGRAM with this environment and these
// descriptors, writes its peak resident size in KiB to FILE and exits
// with its status. Small, so that what the child counts before its exec
// is small too. posix_spawn runs none of this code in the child: it execs
// or fails back here, and the child is this process's group's, stopped
// with it.
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    char *args[] = {argv[2], nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, args, environ) != 0)
        return 127;
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return 2;
    FILE *out = fopen(argv[1], "w");
    if (out == nullptr || fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || fclose(out) != 0)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
