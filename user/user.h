// Pages and operations of the self-service program quorvel2.
#pragma once

#include <string>
#include <sys/types.h>

#include "accounts.h"
#include "cgi.h"

// authenticate.cpp: proves NAME and PASS against passwd and shadow and
// leaves the account as the only entry of gUserByName, in the account's
// turn, which turn keeps until the change is made; raises
// ErrorCode::Message otherwise.
void AuthenticateUser(TurnLock &turn);
// Waits for the turn of the account uid, gAccountTurnSeconds at most (10;
// shortened by in-process tests); raises ErrorCode::Message when it
// stays busy.
void TakeAccountTurn(TurnLock &turn, const std::string &name, uid_t uid);
// PASS against stored: a second of gFailDelay and ErrorCode::Message
// when it fails.
void TestPassword(const std::string &name, const std::string &stored);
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
