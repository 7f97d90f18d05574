// Records of the passwd and group databases and the per-request caches.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct UserRecord {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string gecos;
    std::string dir;
    std::string shell;
};

struct GroupRecord {
    std::string name;
    uint32_t gid = 0;
};

extern std::vector<UserRecord> gUserList;
extern std::map<std::string, UserRecord> gUserByName;
extern std::map<uint32_t, UserRecord> gUserByUid;
extern std::map<std::string, GroupRecord> gGroupByName;
extern std::map<uint32_t, GroupRecord> gGroupByGid;

void LoadUserCache();
void LoadGroupCache();
