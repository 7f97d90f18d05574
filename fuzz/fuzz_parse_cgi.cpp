// ParseCGIData: request pairs reach gCGIData, reserved names never do,
// and a later configuration line replaces a request value.
#include <cstdint>
#include <map>
#include <string>

#include "cgi.h"
#include "fuzz_common.h"

static const char *const kReserved[] = {
    "SORT",    "SYSTEMUID", "SYSTEMGID", "DEF_DIR",  "SHELL1",   "SHELL2",
    "SHELL3",  "SHELL4",    "SHELL5",    "USERADD",  "USERMOD",  "USERDEL",
    "GROUPADD", "GROUPDEL", "OPTION",    "DOMAIN",   "REQUEST_METHOD", "REMOTE_ADDR",
};

static bool Reserved(const std::string &name)
{
    for (const char *r : kReserved)
        if (name == r)
            return true;
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string raw(reinterpret_cast<const char *>(data), size);

    gCGIData.clear();
    gCGIData["REMOTE_ADDR"] = "192.0.2.1";
    gCGIData["REQUEST_METHOD"] = "POST";
    ParseCGIData(raw);

    // What the map must hold: the two CGI values and, for each unreserved
    // name, its last value in request order.
    std::map<std::string, std::string> expected = {
        {"REMOTE_ADDR", "192.0.2.1"}, {"REQUEST_METHOD", "POST"}};
    for (const CGIPair &pair : SplitPlainly(raw))
        if (!Reserved(pair.name))
            expected[pair.name] = pair.value;
    FUZZ_CHECK(gCGIData.Merged() == expected);

    for (const char *r : kReserved) {
        FUZZ_CHECK(IsReservedName(r));
        if (std::string(r) != "REMOTE_ADDR" && std::string(r) != "REQUEST_METHOD")
            FUZZ_CHECK(!HasCGIValue(r));
    }

    // Reading never adds a name.
    for (const CGIPair &pair : SplitCGIPairs(raw)) {
        FUZZ_CHECK(IsReservedName(pair.name) == Reserved(pair.name));
        std::string probe = pair.name + "\x01";
        bool had = HasCGIValue(probe);
        (void)GetCGIValue(probe);
        FUZZ_CHECK(HasCGIValue(probe) == had);
    }
    return 0;
}
