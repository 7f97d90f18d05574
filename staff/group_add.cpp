// Not built yet.
#include "cgi.h"
#include "staff.h"

void VerifyGroupNameUnused() { throw ErrorCode::UnknownCommand; }
void VerifyGidUnused() { throw ErrorCode::UnknownCommand; }
void AddGroup() { throw ErrorCode::UnknownCommand; }
