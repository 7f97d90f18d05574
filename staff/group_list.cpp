// Not built yet.
#include "cgi.h"
#include "staff.h"

void PrintGroupList(ListMode) { throw ErrorCode::UnknownCommand; }
void PrintGroupAddForm() { throw ErrorCode::UnknownCommand; }
