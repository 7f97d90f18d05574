// peak_rss FILE PROGRAM: runs PROGRAM with this environment and these
// descriptors, writes its peak resident size in KiB to FILE and exits
// with its status. Small, so that what the child counts before its exec
// is small too.
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const pid_t pid = fork();
    if (pid == 0) {
        char *args[] = {argv[2], nullptr};
        execv(argv[2], args);
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 2;
    FILE *out = fopen(argv[1], "w");
    if (out == nullptr || fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || fclose(out) != 0)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
