// Pages and operations of the staff program quorvel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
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
std::string ProtectedIdMessage(const char *item, uint32_t id, uint32_t bound,
                               const char *refusal);
// The one reading of a user ID field and of a new group's ID: decimal
// digits up to 4294967294; raises a message naming item otherwise.
uint32_t ReadAccountId(const std::string &text, const char *item, const char *refusal);
// Raises a message naming item when value holds a control byte (below
// 0x20, or 0x7F): a command would repeat it in its output.
void RefuseControlBytes(const std::string &value, const char *item, const char *refusal);

// protected_accounts.cpp: accounts of the system and members of its groups.
// The gshadow file of the group database.
std::string GshadowPath();
// Sets group to the name (or ID) of a group at or below SYSTEMGID that
// name belongs to (getgrouplist, or a member or administrator in
// gshadow), read afresh, or empties it. False when the memberships can't
// be read.
bool FindProtectedGroupOf(const std::string &name, std::string &group);
// An account at or below a bound, in a group of the system, or whose
// memberships can't be read; read afresh, for the one account a change,
// deletion or change form acts on.
bool IsProtectedAccount(const std::string &name, uint32_t uid, uint32_t gid);
// The same for a row of the list pages, with the members of the groups
// of the system read once per process.
bool IsProtectedListedUser(const UserRecord &user, uint32_t uidBound);

// home_paths.cpp
// True when dir is defDir or a directory below it, reached without a
// link, "." or "..", every directory on the way root's alone.
bool IsTrustedBelowDefDir(const std::string &defDir, const std::string &dir);
// A changed home: its parent as IsTrustedBelowDefDir wants it, its last
// component not ".", "..", nor a link, and no other account's recorded
// home; raises a message otherwise.
void VerifyChangedHome(const std::string &home, const std::string &name);
// Another account than name whose recorded home is home or lies in it
// (userdel -r of name would remove it); empty when there is none. The
// homes are read once, until ForgetRecordedHomes.
std::string OtherAccountInHome(const std::string &home, const std::string &name);
void ForgetRecordedHomes();
// home without repeated or closing slashes.
std::string NormalizeHomeText(const std::string &home);
// Why root's userdel -r may not remove home, reached from rootFd ("/"):
// empty when each directory above it is root's alone (links followed
// only where root owns them) and home is missing or a directory of uid.
std::string WhyHomeNotRemovable(int rootFd, const std::string &home, uid_t uid);

// fresh_lookup.cpp: the passwd and group databases read anew, for the
// checks made under the staff turn (the caches serve the pages).
enum class Fresh { Found, Missing, Failed };
Fresh LookUpUser(const std::string &name, uint32_t &uid, uint32_t &gid);
Fresh LookUpUserHome(const std::string &name, uint32_t &uid, std::string &home);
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
// A name that a group at or below SYSTEMGID lists already is refused.
void VerifyNameInNoProtectedGroup();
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
    const char *item;      // the name's label in a refusal
    // True when name, read afresh, lies above the protected bound.
    bool (*mayDelete)(const std::string &name);
    // The command for name; homeKept set when it leaves a home that it
    // would remove otherwise, home the home that it removes.
    std::vector<std::string> (*command)(const std::string &name, bool &homeKept,
                                        std::string &home);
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
