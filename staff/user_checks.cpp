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
    // IsFound raises for a database that can't be read, so registration stops rather than treating
    // the name as free.
    if (IsFound(LookUpUser(name, uid, gid)))
        RaiseMessage("ユーザー名(" + name + ")はすでに登録されています。");
    // useradd would take it as an option.
    if (!name.empty() && name[0] == '-')
        RaiseMessage("ユーザー名(" + name + ")の先頭に「-」が使われています。登録できません。");
}

void VerifyNameInNoProtectedGroup()
{
    // A group of the system that already lists the name would be the new
    // account's the moment it exists.
    const std::string name = GetCGIValue("NAME");
    std::string group;
    // Unreadable memberships refuse the name instead of being taken as no memberships.
    if (!FindProtectedGroupOf(name, group))
        RaiseMessage("グループのメンバーを読めませんでした。何も変更していません。");
    if (group.empty())
        return;
    RaiseMessage("ユーザー名(" + name + ")はシステムのグループ(" + group +
                 ")のメンバーに登録されています。登録できません。");
}

void RefuseControlBytes(const std::string &value, const char *item, const char *refusal)
{
    // Bytes are read as unsigned char, so the bytes of multibyte text, all 0x80 or above, pass
    // while newline and tab are refused.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F)
            RaiseMessage(std::string(item) + "に制御文字（改行など）は使えません。" + refusal);
}

void VerifyPassword() {}

void VerifyUidUnused()
{
    const std::string text = GetCGIValue("UID");
    // An empty UID leaves the choice to useradd: AddUser then passes no -u.
    if (text.empty())
        return;
    const uint32_t uid = ReadAccountId(text, "ユーザーＩＤ", "登録できません。");
    char message[256];
    // ReadAccountId has already refused anything but decimal digits; with bound 999, uid 500 and
    // 65534 are refused and 1000 passes.
    if (IsFound(LookUpUid(uid))) {
        snprintf(message, sizeof message, "ユーザーＩＤ(%u)がはすでに登録されています。", uid);
        RaiseMessage(message);
    }
    uint32_t bound = ReadUidBound();
    if (IsProtectedUid(uid, bound))
        RaiseMessage(ProtectedIdMessage("ユーザーＩＤ", uid, bound, "登録できません。"));
}

void VerifyGid()
{
    const std::string group = GetCGIValue("GID");
    // An empty GID passes because AddUser then gives no -g; any other value must name, read
    // afresh, a group that is not protected.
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
    // The slash is written back into gCGIData, so the later checks and AddUser see it: "/home"
    // becomes "/home/", and DIR + NAME gives "/home/u1".
    if (dir.back() != '/')
        gCGIData["DIR"] = dir + "/";
}

void VerifyHomeBase()
{
    const std::string name = GetCGIValue("NAME");
    // The home is DIR + NAME, so a slash, "." or ".." in NAME would move it out of the checked
    // base directory.
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        RaiseMessage("ユーザー名(" + name +
                     ")はホームディレクトリーの名前に使えません。登録できません。");
    const std::string dir = GetCGIValue("DIR");
    // Without DIR, AddUser passes no -d and no base needs checking.
    if (dir.empty())
        return;
    const std::string defDir = GetCGIValue("DEF_DIR");
    // Without DEF_DIR there is no base to compare against, so any given directory is refused.
    if (defDir.empty())
        RaiseMessage("DEF_DIRが設定されていないため、ホームディレクトリー(" + dir +
                     ")は指定できません。登録できません。");
    if (!IsTrustedBelowDefDir(defDir, dir))
        RaiseMessage("ホームディレクトリー(" + dir + ")はDEF_DIR(" + defDir +
                     ")か、その下にあってrootだけが書き込めるディレクトリーではありません。"
                     "登録できません。");
}

void VerifyShell() {}
