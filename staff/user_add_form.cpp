// Not built yet.
#include "cgi.h"
#include "staff.h"

void PrintUserAddForm() { throw ErrorCode::UnknownCommand; }
