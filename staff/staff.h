// Pages and operations of the staff program quorvel.
#pragma once

#include <cstdint>
#include <string>

#include "accounts.h"

enum class ListMode { View = 0, Modify = 1, Delete = 2 };

// main.cpp
bool CompareUserByName(const UserRecord &a, const UserRecord &b);
bool CompareUserByUid(const UserRecord &a, const UserRecord &b);
void SortUserList();
void DispatchStaffRequest();

// bounds.cpp: the protection bounds SYSTEMUID and SYSTEMGID.
uint32_t ReadUidBound();
uint32_t ReadGidBound();
// True when the cache holds a group of that name whose gid lies above
// the SYSTEMGID bound.
bool IsSelectableGroup(const std::string &name);

// operation_log.cpp
bool WriteOperationLog(std::string name);

// user_list.cpp
void PrintUserList(ListMode mode);

// user_add_form.cpp
void PrintUserAddForm();

// user_checks.cpp: server-side checks of a new user, in calling order.
void VerifyUserNameUnused();
void VerifyPassword();
void VerifyUidUnused();
void VerifyGid();
void VerifyGcos();
void NormalizeHomeDir();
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
