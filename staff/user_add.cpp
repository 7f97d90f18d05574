// Not built yet.
#include "cgi.h"
#include "staff.h"

void AddUser() { throw ErrorCode::UnknownCommand; }
