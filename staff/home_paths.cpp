// Where a home may be recorded, and when root's userdel may remove one:
// paths opened one component at a time, every directory on the way one
// that only root may change, so that nobody can swap a part of the path
// between the check and the command.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "staff.h"

// The open directories of a walk, innermost last; each one root's alone.
struct DirectoryWalk {
    std::vector<int> fds;
    DirectoryWalk() = default;
    DirectoryWalk(const DirectoryWalk &) = delete;
    DirectoryWalk &operator=(const DirectoryWalk &) = delete;
    ~DirectoryWalk()
    {
        for (int fd : fds)
            close(fd);
    }
    int Top() const { return fds.back(); }
};

// Symbolic links followed in one walk at most, as the kernel allows.
static const int kMaxLinks = 40;

// Opens fd's directory as the walk's only entry, if it is root's alone.
static bool StartWalk(DirectoryWalk &walk, int fd, const std::string &what, std::string &why)
{
    for (int open : walk.fds)
        close(open);
    walk.fds.clear();
    if (fd < 0) {
        why = SanitizeLogField(what) + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    walk.fds.push_back(fd);
    if (const char *reason = WhyNotRootsAlone(fd, S_IFDIR, st)) {
        why = SanitizeLogField(what) + ": " + reason;
        return false;
    }
    return true;
}

// Walks path from the walk's top (from rootFd when path is absolute).
// Without followLinks, "." and ".." and every link are refused; with
// it, a link that root owns is followed, its target walked the same way.
static bool Walk(int rootFd, DirectoryWalk &walk, const std::string &path, bool followLinks,
                 int &linksLeft, std::string &why)
{
    if (followLinks && !path.empty() && path[0] == '/' &&
        !StartWalk(walk, fcntl(rootFd, F_DUPFD_CLOEXEC, 0), "/", why))
        return false;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || (followLinks && component == "."))
            continue;
        if (component == "." || component == "..") {
            if (!followLinks) {
                why = "\"" + component + "\" in the path";
                return false;
            }
            if (walk.fds.size() > 1) {
                close(walk.Top());
                walk.fds.pop_back();
            }
            continue;
        }
        int fd = openat(walk.Top(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            why = SanitizeLogField(component) + ": " + strerror(errno);
            if (fd >= 0)
                close(fd);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            const char *refused = !followLinks       ? "a symbolic link"
                                  : st.st_uid != 0   ? "a symbolic link not owned by root"
                                  : --linksLeft < 0  ? "too many symbolic links"
                                                     : nullptr;
            char target[4096];
            const ssize_t length =
                refused ? -1 : readlinkat(fd, "", target, sizeof target - 1);
            close(fd);
            // A target that fills the buffer may have been cut short.
            if (length <= 0 || static_cast<size_t>(length) >= sizeof target - 1) {
                why = SanitizeLogField(component) + ": " +
                      (refused ? refused : "a symbolic link that can't be read");
                return false;
            }
            if (!Walk(rootFd, walk, std::string(target, static_cast<size_t>(length)),
                      followLinks, linksLeft, why))
                return false;
            continue;
        }
        walk.fds.push_back(fd);
        if (const char *reason = WhyNotRootsAlone(fd, S_IFDIR, st)) {
            why = SanitizeLogField(component) + ": " + reason;
            return false;
        }
    }
    return true;
}

// home split at its last component, trailing slashes left out.
static void SplitHome(const std::string &home, std::string &parent, std::string &last)
{
    std::string path = home;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    parent = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    last = slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string NormalizeHomeText(const std::string &home)
{
    std::string text;
    for (char c : home)
        if (c != '/' || text.empty() || text.back() != '/')
            text += c;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string WhyHomeNotRemovable(int rootFd, const std::string &home, uid_t uid)
{
    if (home.empty() || home[0] != '/')
        return "not an absolute path";
    std::string parent, last;
    SplitHome(home, parent, last);
    if (last.empty() || last == "." || last == "..")
        return "names no directory of its own";
    DirectoryWalk walk;
    std::string why;
    int linksLeft = kMaxLinks;
    if (!Walk(rootFd, walk, parent, true, linksLeft, why))
        return why;
    const int fd = openat(walk.Top(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    const std::string shown = SanitizeLogField(last);
    if (fd < 0)
        return error == ENOENT ? "" : shown + ": " + strerror(error);
    struct stat st;
    const bool ok = fstat(fd, &st) == 0;
    close(fd);
    if (!ok)
        return shown + ": " + strerror(errno);
    if (S_ISLNK(st.st_mode))
        return shown + ": a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return shown + ": not a directory";
    if (st.st_uid != uid)
        return shown + ": not owned by the account";
    return "";
}

// Every account's recorded home (normalized) with its name, sorted;
// read once per request, under the turn, when a home is first checked.
static std::vector<std::pair<std::string, std::string>> gRecordedHomes;
static bool gHomesRead = false;

void ForgetRecordedHomes()
{
    gRecordedHomes.clear();
    gHomesRead = false;
}

std::string OtherAccountInHome(const std::string &home, const std::string &name)
{
    if (!gHomesRead) {
        gRecordedHomes.clear();
        setpwent();
        while (struct passwd *pw = getpwent())
            gRecordedHomes.emplace_back(NormalizeHomeText(pw->pw_dir ? pw->pw_dir : ""),
                                        pw->pw_name);
        endpwent();
        std::sort(gRecordedHomes.begin(), gRecordedHomes.end());
        gHomesRead = true;
    }
    const std::string wanted = NormalizeHomeText(home);
    for (auto it = std::lower_bound(gRecordedHomes.begin(), gRecordedHomes.end(),
                                    std::make_pair(wanted, std::string()));
         it != gRecordedHomes.end() && it->first.compare(0, wanted.size(), wanted) == 0; ++it) {
        const bool within = it->first.size() == wanted.size() || wanted == "/" ||
                            it->first[wanted.size()] == '/';
        if (within && it->second != name)
            return it->second;
    }
    return "";
}

// Opens dir into walk when it is defDir or a directory below it reached
// without a link, ".", or "..", and each directory on the way is root's
// alone. defDir itself may be a link (such as /home to /data/home).
static bool OpenBelowDefDir(const std::string &defDir, const std::string &dir,
                            DirectoryWalk &walk)
{
    std::string prefix = defDir;
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    prefix += '/';
    std::string why;
    int noLinks = 0;
    return dir.compare(0, prefix.size(), prefix) == 0 &&
           StartWalk(walk, open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), prefix,
                     why) &&
           Walk(-1, walk, dir.substr(prefix.size()), false, noLinks, why);
}

bool IsTrustedBelowDefDir(const std::string &defDir, const std::string &dir)
{
    DirectoryWalk walk;
    return OpenBelowDefDir(defDir, dir, walk);
}

void VerifyChangedHome(const std::string &home, const std::string &name)
{
    static const char kRefusal[] = "変更できません。";
    const std::string defDir = GetCGIValue("DEF_DIR");
    if (defDir.empty())
        RaiseMessage("DEF_DIRが設定されていないため、ホームディレクトリー(" + home +
                     ")は指定できません。" + kRefusal);
    std::string parent, last;
    SplitHome(home, parent, last);
    if (last.empty() || last == "." || last == "..")
        RaiseMessage("ホームディレクトリー(" + home + ")に「.」や「..」は使えません。" +
                     kRefusal);
    DirectoryWalk walk;
    if (!OpenBelowDefDir(defDir, parent, walk))
        RaiseMessage("ホームディレクトリー(" + home + ")の親ディレクトリーはDEF_DIR(" + defDir +
                     ")か、その下にあってrootだけが書き込めるディレクトリーではありません。" +
                     kRefusal);
    const int fd = openat(walk.Top(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const bool isLink = fd >= 0 && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
    if (fd >= 0)
        close(fd);
    if (isLink)
        RaiseMessage("ホームディレクトリー(" + home + ")はシンボリックリンクです。" + kRefusal);
    const std::string other = OtherAccountInHome(home, name);
    if (!other.empty())
        RaiseMessage("ホームディレクトリー(" + home + ")にはユーザー(" + other +
                     ")のホームディレクトリーがあります。" + kRefusal);
}
