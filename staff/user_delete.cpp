// Not built yet.
#include "cgi.h"
#include "staff.h"

void DeleteUsers(const std::string &) { throw ErrorCode::UnknownCommand; }
