// Server-side checks of a new user, run before any command.
#include <cstdio>

#include "cgi.h"
#include "staff.h"

void VerifyUserNameUnused()
{
    const std::string name = GetCGIValue("NAME");
    if (HasUserName(name))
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
    if (HasUserUid(static_cast<uint32_t>(uid))) {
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

void VerifyShell() {}
