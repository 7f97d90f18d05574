// The per-request snapshot of the passwd and group databases.
#include "accounts.h"

#include <grp.h>
#include <pwd.h>

std::vector<UserRecord> gUserList;
std::map<std::string, UserRecord> gUserByName;
std::map<uint32_t, UserRecord> gUserByUid;
std::map<std::string, GroupRecord> gGroupByName;
std::map<uint32_t, GroupRecord> gGroupByGid;

static std::string CopyText(const char *text)
{
    return text ? std::string(text) : std::string();
}

void LoadUserCache()
{
    gUserList.clear();
    gUserByName.clear();
    gUserByUid.clear();
    setpwent();
    while (struct passwd *pw = getpwent()) {
        UserRecord record;
        record.name = CopyText(pw->pw_name);
        record.uid = pw->pw_uid;
        record.gid = pw->pw_gid;
        record.gecos = CopyText(pw->pw_gecos);
        record.dir = CopyText(pw->pw_dir);
        record.shell = CopyText(pw->pw_shell);
        // The last entry of a name or ID wins. Files usually list IDs in
        // ascending order, so the end is the likely place of a new uid.
        gUserByName.insert_or_assign(record.name, record);
        gUserByUid.insert_or_assign(gUserByUid.end(), record.uid, record);
        gUserList.push_back(std::move(record));
    }
    endpwent();
}

void LoadGroupCache()
{
    gGroupByName.clear();
    gGroupByGid.clear();
    setgrent();
    while (struct group *gr = getgrent()) {
        GroupRecord record;
        record.name = CopyText(gr->gr_name);
        record.gid = gr->gr_gid;
        gGroupByName.insert_or_assign(record.name, record);
        gGroupByGid.insert_or_assign(gGroupByGid.end(), record.gid, record);
    }
    endgrent();
}
