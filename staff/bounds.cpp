// The protection bounds: IDs at or below them belong to the system.
#include "cgi.h"
#include "staff.h"

uint32_t ReadUidBound()
{
    return static_cast<uint32_t>(ReadDecimal(GetCGIValue("SYSTEMUID")));
}

uint32_t ReadGidBound()
{
    return static_cast<uint32_t>(ReadDecimal(GetCGIValue("SYSTEMGID")));
}

bool IsSelectableGroup(const std::string &name)
{
    auto it = gGroupByName.find(name);
    return it != gGroupByName.end() && it->second.gid > ReadGidBound();
}
