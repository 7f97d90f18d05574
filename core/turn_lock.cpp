// Turns between requests: waiting locks on files of the working directory.
#include "cgi.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kStaffTurnFile[] = "staff_turn.lck";
unsigned gStaffTurnSeconds = 30;

void TurnLock::Release()
{
    if (fd >= 0)
        close(fd);  // ends the flock and the byte-range lock alike
    fd = -1;
    page.reset();
}

// A root-owned regular file that nobody else may open (whoever may
// open it could hold its lock), never through a link, created by root
// when missing. A read-only directory holds no new file: a whole-file
// turn is then taken on the directory itself. -1 when none is usable.
static int OpenTurnFile(const char *name, bool wholeFile)
{
    // flock needs no write access, and a file open for writing would
    // keep the directory's file system from turning read-only.
    const int access = wholeFile ? O_RDONLY : O_RDWR;
    int fd = openat(gWorkDirFd, name, access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600);
    bool isDir = false;
    if (fd < 0 && errno == EROFS && wholeFile) {
        fd = openat(gWorkDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        isDir = true;
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (WhyNotRootsAlone(fd, isDir ? S_IFDIR : S_IFREG, st, isDir ? 0 : 0600) != nullptr) {
        close(fd);
        return -1;
    }
    return fd;
}

// One try without waiting: 1 taken, 0 held by another, -1 failed.
static int TryLock(int fd, int64_t byte)
{
    int result;
    if (byte < 0) {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } else {
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = static_cast<off_t>(byte);
        range.l_len = 1;
        result = fcntl(fd, F_SETLK, &range);
    }
    if (result == 0)
        return 1;
    return errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES || errno == EINTR ? 0
                                                                                         : -1;
}

static double MonotonicSeconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TurnResult WaitForTurn(TurnLock &turn, const char *file, int64_t byte, unsigned seconds)
{
    turn.Release();
    // Nothing reaches the caller's stdout while the turn is held: what
    // was printed before goes out now, the rest waits for the release.
    turn.page.emplace();
    int fd = OpenTurnFile(file, byte < 0);
    if (fd < 0) {
        turn.page.reset();
        return TurnResult::Unusable;
    }
    // Tried again every 20 ms, so that no signal and no blocked signal
    // of the caller's can stretch or cut the wait.
    const double deadline = MonotonicSeconds() + seconds;
    while (true) {
        const int taken = TryLock(fd, byte);
        if (taken > 0) {
            turn.fd = fd;
            return TurnResult::Taken;
        }
        if (taken < 0 || MonotonicSeconds() >= deadline) {
            close(fd);
            turn.page.reset();
            return taken < 0 ? TurnResult::Unusable : TurnResult::Busy;
        }
        struct timespec step = {0, 20 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

void RaiseUnusableTurnFile(const char *file)
{
    RaiseMessage(std::string("ロックファイル(") + file +
                 ")を使えません。作業ディレクトリにrootの所有する通常のファイルとして置いてください。");
}

void TakeStaffTurn(TurnLock &turn)
{
    switch (WaitForTurn(turn, kStaffTurnFile, -1, gStaffTurnSeconds)) {
    case TurnResult::Taken:
        return;
    case TurnResult::Busy:
        RaiseMessage("ほかの変更を処理しているため、受け付けられませんでした。何も変更していません。"
                     "しばらく待ってから、もう一度操作してください。");
    case TurnResult::Unusable:
        RaiseUnusableTurnFile(kStaffTurnFile);
    }
}
