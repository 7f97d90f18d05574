// Pages and operations of the self-service program quorvel2.
#pragma once

#include <string>
#include <sys/types.h>

#include "accounts.h"

// authenticate.cpp: proves NAME and PASS against passwd and shadow and
// leaves the account as the only entry of gUserByName; raises
// ErrorCode::Message otherwise.
void AuthenticateUser();
// The password test of AuthenticateUser in the account's turn: PASS
// against stored, a second of gFailDelay and ErrorCode::Message when it
// fails; other requests for uid wait meanwhile, gAccountTurnSeconds at
// most (10; shortened by in-process tests).
void TestPasswordInTurn(const std::string &name, uid_t uid, const std::string &stored);
extern void (*gFailDelay)();  // replaceable in tests
extern unsigned gAccountTurnSeconds;

// password.cpp
void PrintPasswdForm();
void ChangePasswd();

// forward.cpp
void PrintForwardForm();
void SetForward();
bool VerifyForwardTarget();
void UpdateForwardFile();

// user_log.cpp: one line for a completed change, tagged by COMMAND.
bool WriteUserLog(std::string name);

// user_scripts.cpp: the check functions of the two forms.
void PrintCheckNewPassScript();
void PrintCheckPassWDScript();
void PrintCheckFrdNameScript();
void PrintCheckForwardScript();
