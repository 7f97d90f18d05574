// Not built yet.
#include "cgi.h"
#include "staff.h"

void VerifyUserNameUnused() { throw ErrorCode::UnknownCommand; }
void VerifyPassword() { throw ErrorCode::UnknownCommand; }
void VerifyUidUnused() { throw ErrorCode::UnknownCommand; }
void VerifyGid() { throw ErrorCode::UnknownCommand; }
void VerifyGcos() { throw ErrorCode::UnknownCommand; }
void NormalizeHomeDir() { throw ErrorCode::UnknownCommand; }
void VerifyShell() { throw ErrorCode::UnknownCommand; }
