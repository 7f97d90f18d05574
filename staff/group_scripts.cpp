// Not built yet.
#include "cgi.h"
#include "staff.h"

void PrintCheckGNameScript() { throw ErrorCode::UnknownCommand; }
void PrintChkGidScript() { throw ErrorCode::UnknownCommand; }
void PrintCheckAddGDataScript() { throw ErrorCode::UnknownCommand; }
