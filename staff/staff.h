// Pages and operations of the staff program quorvel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.h"

enum class ListMode { View = 0, Modify = 1, Delete = 2 };

// main.cpp
bool CompareUserByName(const UserRecord &a, const UserRecord &b);
bool CompareUserByUid(const UserRecord &a, const UserRecord &b);
void SortUserList();
void DispatchStaffRequest();
// The whole request below the start-up: caches, order and dispatch.
void ServeStaffRequest();

// bounds.cpp: the protection bounds SYSTEMUID and SYSTEMGID.
uint32_t ReadUidBound();
uint32_t ReadGidBound();
// IDs at or below the bound and the overflow ID 65534 are protected.
bool IsProtectedUid(uint32_t uid, uint32_t bound);
bool IsProtectedGid(uint32_t gid, uint32_t bound);
// True when useradd and usermod read a -g value as a group ID (digits,
// with the blanks and sign strtoll takes), stored in gid.
bool ReadsAsGroupId(const std::string &value, uint32_t &gid);
// The gid a -g value names: a number as a group ID, anything else as a
// group name, read afresh. False when the group database has no such group.
bool FindGroupId(const std::string &value, uint32_t &gid);
// True when a -g value names a group, read afresh, that is not protected.
bool IsSelectableGroup(const std::string &value);
// True when the group selections offer the group: its ID is not
// protected, and a name that reads as an ID reads as its own.
bool IsOfferedGroup(const GroupRecord &group, uint32_t bound);
// The refusal of a protected ID for item ("ユーザーＩＤ" or "グループＩＤ"),
// ending with refusal.
std::string ProtectedIdMessage(const char *item, int32_t id, uint32_t bound,
                               const char *refusal);

// fresh_lookup.cpp: the passwd and group databases read anew, for the
// checks made under the staff turn (the caches serve the pages).
enum class Fresh { Found, Missing, Failed };
Fresh LookUpUser(const std::string &name, uint32_t &uid, uint32_t &gid);
Fresh LookUpUid(uint32_t uid);
Fresh LookUpGroup(const std::string &name, uint32_t &gid);
Fresh LookUpGid(uint32_t gid);
// True when the database, read anew, holds no entry of that name; a
// failed lookup counts as the entry still being there.
bool IsUserGone(const std::string &name);
bool IsGroupGone(const std::string &name);
// True for Found; raises a message for Failed, since nothing can be
// decided on a database that can't be read.
bool IsFound(Fresh result);

// operation_log.cpp
// Written as soon as the change's command has succeeded, before its page.
bool WriteOperationLog(const std::string &name);

// user_list.cpp
void PrintUserList(ListMode mode);
// Writes at out "<TR><TD>", the selector (when control is not null), the
// row number, the escaped name and the opening of the ID cell; returns
// the end. A row of either list, its heading row included, takes at most
// kListRowFixedBytes and kEscapedBytesPerByte a byte of its texts.
char *WriteListRowStart(char *out, const char *control, const char *field,
                        std::string_view name, size_t n);
extern const size_t kListRowFixedBytes;

// user_add_form.cpp
void PrintUserAddForm();
// One OPTION line of a selection, value escaped, added to options.
void AppendOption(std::string &options, std::string_view value, bool selected);

// user_checks.cpp: server-side checks of a new user, in calling order,
// made under the staff turn on the databases read afresh.
void VerifyUserNameUnused();
void VerifyPassword();
void VerifyUidUnused();
void VerifyGid();
void VerifyGcos();
void NormalizeHomeDir();
// The base directory DIR (as NormalizeHomeDir leaves it) is DEF_DIR or a
// root-owned directory below it that nobody else may write, and NAME is
// one path component; raises a message otherwise.
void VerifyHomeBase();
void VerifyShell();

// user_add.cpp
void AddUser();
// The heading row of the result tables of registration and change.
void PrintUserResultHeadings();

// user_scripts.cpp: the check functions of the user forms.
void PrintCheckNameScript();
void PrintCheckPassScript();
void PrintChkUidScript();
void PrintChkGcosScript();
void PrintChkDirScript();
void PrintCheckAddDataScript();
void PrintCheckModDataScript();

// user_modify_form.cpp
void PrintUserModifyForm();

// user_modify.cpp
void ModifyUser();

// user_delete.cpp
void DeleteUsers(const std::string &request);

// deletion.cpp: the loop of both deletions, under the staff turn.
struct DeletionKind {
    const char *pairName;  // "NAME" or "GNAME"
    const char *table;     // the table's opening line
    const char *caption;   // the caption line
    const char *heading;   // the heading row
    // The second cell of each outcome's row.
    const char *refused, *deleted, *homeLeft, *failed;
    // True when name, read afresh, lies above the protected bound.
    bool (*mayDelete)(const std::string &name);
    std::vector<std::string> (*command)(const std::string &name);
    bool (*isGone)(const std::string &name);
};
void DeleteNamed(const std::string &request, const DeletionKind &kind);

// group_list.cpp
void PrintGroupList(ListMode mode);
void PrintGroupAddForm();

// group_scripts.cpp
void PrintCheckGNameScript();
void PrintChkGidScript();
void PrintCheckAddGDataScript();

// group_add.cpp
void VerifyGroupNameUnused();
void VerifyGidUnused();
void AddGroup();

// group_delete.cpp
void DeleteGroups(const std::string &request);
