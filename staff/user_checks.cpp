// Server-side checks of a new user, run before any command.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "staff.h"

void VerifyUserNameUnused()
{
    const std::string name = GetCGIValue("NAME");
    uint32_t uid, gid;
    if (IsFound(LookUpUser(name, uid, gid)))
        RaiseMessage("ユーザー名(" + name + ")はすでに登録されています。");
    // useradd would take it as an option.
    if (!name.empty() && name[0] == '-')
        RaiseMessage("ユーザー名(" + name + ")の先頭に「-」が使われています。登録できません。");
}

void VerifyPassword() {}

void VerifyUidUnused()
{
    const std::string text = GetCGIValue("UID");
    if (text.empty())
        return;
    int32_t uid = ReadDecimal(text);
    char message[256];
    if (IsFound(LookUpUid(static_cast<uint32_t>(uid)))) {
        snprintf(message, sizeof message, "ユーザーＩＤ(%d)がはすでに登録されています。", uid);
        RaiseMessage(message);
    }
    uint32_t bound = ReadUidBound();
    if (IsProtectedUid(static_cast<uint32_t>(uid), bound))
        RaiseMessage(ProtectedIdMessage("ユーザーＩＤ", uid, bound, "登録できません。"));
}

void VerifyGid()
{
    const std::string group = GetCGIValue("GID");
    if (group.empty() || IsSelectableGroup(group))
        return;
    RaiseMessage("グループ(" + group + ")は選択できないグループです。登録できません。");
}

void VerifyGcos() {}

void NormalizeHomeDir()
{
    const std::string dir = GetCGIValue("DIR");
    if (dir.empty())
        return;
    // useradd needs an absolute home, and chmod gets the same text.
    if (dir[0] != '/')
        RaiseMessage("ホームディレクトリ(" + dir + ")が「/」で始まっていません。登録できません。");
    if (dir.back() != '/')
        gCGIData["DIR"] = dir + "/";
}

// A directory that only root may change: a new home made in it stays
// where it was checked. Closes fd and gives -1 otherwise.
static int KeepTrustedDirectory(int fd)
{
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// True when every component of below, from the directory defDir on, is
// a trusted directory, opened as such: no ".", "..", link or directory
// of a user's.
static bool IsTrustedBelow(const std::string &defDir, const std::string &below)
{
    // DEF_DIR itself may be a link (such as /home to /data/home).
    int fd = KeepTrustedDirectory(open(defDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t start = 0;
    while (fd >= 0 && start < below.size()) {
        size_t end = below.find('/', start);
        if (end == std::string::npos)
            end = below.size();
        const std::string component = below.substr(start, end - start);
        start = end + 1;
        if (component.empty())
            continue;
        int next = -1;
        if (component != "." && component != "..")
            next = KeepTrustedDirectory(openat(
                fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void VerifyHomeBase()
{
    const std::string name = GetCGIValue("NAME");
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        RaiseMessage("ユーザー名(" + name +
                     ")はホームディレクトリーの名前に使えません。登録できません。");
    const std::string dir = GetCGIValue("DIR");
    if (dir.empty())
        return;
    const std::string defDir = GetCGIValue("DEF_DIR");
    if (defDir.empty())
        RaiseMessage("DEF_DIRが設定されていないため、ホームディレクトリー(" + dir +
                     ")は指定できません。登録できません。");
    std::string prefix = defDir;
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    prefix += '/';
    if (dir.compare(0, prefix.size(), prefix) != 0 ||
        !IsTrustedBelow(prefix, dir.substr(prefix.size())))
        RaiseMessage("ホームディレクトリー(" + dir + ")はDEF_DIR(" + defDir +
                     ")か、その下にあってrootだけが書き込めるディレクトリーではありません。"
                     "登録できません。");
}

void VerifyShell() {}
