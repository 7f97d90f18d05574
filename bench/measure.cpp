// Runs a program REPEATS times from a small process, so that the peak
// memory the kernel reports is the program's own and not inherited from
// a large parent. Prints one line per run: wall seconds, peak KiB, CPU
// seconds (user and system), minor page faults. With --no-thp the
// program runs with transparent huge pages disabled for it alone
// (PR_SET_THP_DISABLE, kept across exec); the system setting stays.
//   measure [--no-thp] REPEATS DIR PROGRAM [ARG...]   (environment passed through)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    bool noHugePages = argc > 1 && strcmp(argv[1], "--no-thp") == 0;
    if (noHugePages) {
        argv++;
        argc--;
    }
    if (argc < 4) {
        fprintf(stderr, "usage: measure [--no-thp] REPEATS DIR PROGRAM [ARG...]\n");
        return 2;
    }
    int repeats = atoi(argv[1]);
    for (int i = 0; i < repeats; i++) {
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            if (noHugePages && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
                _exit(125);
            if (chdir(argv[2]) != 0)
                _exit(126);
            execv(argv[3], argv + 3);
            _exit(127);
        }
        int status;
        rusage usage;
        if (wait4(pid, &status, 0, &usage) != pid)
            return 1;
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "measure: %s failed (status %d)\n", argv[3], status);
            return 1;
        }
        double wall = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
        double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                     usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
        printf("%.6f %ld %.6f %ld\n", wall, usage.ru_maxrss, cpu, usage.ru_minflt);
    }
    return 0;
}
