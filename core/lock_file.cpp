// An exclusive lock between requests: the file lock_file.lck.
#include "cgi.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Holds -1 when no lock is held. LockDataFile sets it and UnlockDataFile resets it.
int gLockFd = -1;
// The wait between attempts calls through this pointer, so any function with sleep's signature can
// replace it.
unsigned (*gLockSleep)(unsigned) = sleep;

static const char kLockFile[] = "lock_file.lck";

void LockDataFile()
{
    // Makes two attempts with a one-second wait after each failure, so about two seconds pass
    // before LockBusy is thrown.
    for (int attempt = 0; attempt < 2; attempt++) {
        // With O_CREAT | O_EXCL the open fails while the file exists, so the file's existence is
        // itself the lock.
        int fd = openat(gWorkDirFd, kLockFile, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                        0600);
        if (fd >= 0) {
            gLockFd = fd;
            flock(gLockFd, LOCK_EX);
            return;
        }
        gLockSleep(1);
    }
    throw ErrorCode::LockBusy;
}

void UnlockDataFile()
{
    flock(gLockFd, LOCK_UN);
    close(gLockFd);
    gLockFd = -1;
    // The name is removed last, which lets the next request's O_EXCL create succeed.
    unlinkat(gWorkDirFd, kLockFile, 0);
}

void DeleteLockFile()
{
    // Removes the file whoever holds it. A failure, such as a missing file, throws
    // LockDeleteFailed.
    if (unlinkat(gWorkDirFd, kLockFile, 0) != 0)
        throw ErrorCode::LockDeleteFailed;
}

void PrintLockErrorPage()
{
    PrintPageHeader();
    printf("<TABLE WIDTH=\"80%%\"><TR><TD>データファイルへのアクセスが許可され"
           "ませんでした。<BR>\n");
    printf("ほかのユーザーとアクセスが競合したか、以前にプログラムが不正終了");
    printf("したため、ロックファイル(%s)が残っています。", kLockFile);
    printf("<B>数秒待ってから</B>操作してください。<BR>\n");
    // Links back to this program with COMMAND=DEL_LOCK. The "%%" in the format above prints a
    // literal "%".
    printf("再度このエラーが表示される場合は、<A HREF=\"./%s?%s=%s\">ロック"
           "ファイルを削除</A>してください。<BR>\n",
           kCgiName, "COMMAND", "DEL_LOCK");
    printf("このエラーが解消されない場合は、システム管理者に相談してください。"
           "<BR>\n");
    printf("httpサーバーが、このディレクトリーへデータを書き込むことができる"
           "ようにしてください。<BR>\n");
    PrintBackLink();
    printf("</TD></TR></TABLE>\n");
    PrintPageFooter();
}
