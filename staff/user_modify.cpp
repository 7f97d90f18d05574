// Not built yet.
#include "cgi.h"
#include "staff.h"

void ModifyUser() { throw ErrorCode::UnknownCommand; }
