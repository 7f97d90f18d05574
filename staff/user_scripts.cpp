// Not built yet.
#include "cgi.h"
#include "staff.h"

void PrintCheckNameScript() { throw ErrorCode::UnknownCommand; }
void PrintCheckPassScript() { throw ErrorCode::UnknownCommand; }
void PrintChkUidScript() { throw ErrorCode::UnknownCommand; }
void PrintChkGcosScript() { throw ErrorCode::UnknownCommand; }
void PrintChkDirScript() { throw ErrorCode::UnknownCommand; }
void PrintCheckAddDataScript() { throw ErrorCode::UnknownCommand; }
void PrintCheckModDataScript() { throw ErrorCode::UnknownCommand; }
