// Not built yet.
#include "cgi.h"
#include "staff.h"

void PrintUserList(ListMode) { throw ErrorCode::UnknownCommand; }
