// Not built yet.
#include "cgi.h"
#include "staff.h"

void PrintUserModifyForm() { throw ErrorCode::UnknownCommand; }
