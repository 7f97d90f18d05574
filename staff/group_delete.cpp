// Not built yet.
#include "cgi.h"
#include "staff.h"

void DeleteGroups(const std::string &) { throw ErrorCode::UnknownCommand; }
