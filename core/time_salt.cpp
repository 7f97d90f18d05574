// Log time stamp, password salt and the hash of a new password.
#include "cgi.h"

#include <cerrno>
#include <climits>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/random.h>

static time_t SystemClock()
{
    return time(nullptr);
}

time_t (*gClock)() = SystemClock;

// The setting MakeSalt made last.
static char gSaltBuffer[CRYPT_GENSALT_OUTPUT_SIZE];

std::string FormatCurrentTime()
{
    time_t now = gClock();
    struct tm local = {};
    localtime_r(&now, &local);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d",
             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min);
    return stamp;
}

// login.defs as shadow-utils reads it: "KEY VALUE" lines, blanks before
// the key allowed, "#" as the first non-blank starts a comment; the
// value is the rest of the line less trailing blanks, or the text
// between a leading double quote and the next one. A key without a
// value is skipped; of several lines of a key the last counts.
static std::map<std::string, std::string> ReadLoginDefs(const char *path)
{
    std::map<std::string, std::string> defs;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const char *blanks = " \t\r\n\v\f";
        size_t start = line.find_first_not_of(blanks);
        if (start == std::string::npos || line[start] == '#')
            continue;
        size_t keyEnd = line.find_first_of(blanks, start);
        if (keyEnd == std::string::npos)
            continue;
        size_t valueStart = line.find_first_not_of(blanks, keyEnd);
        if (valueStart == std::string::npos)
            continue;
        std::string value = line.substr(valueStart, line.find_last_not_of(blanks) + 1 - valueStart);
        if (value[0] == '"')
            value = value.substr(1, value.find('"', 1) - 1);
        defs[line.substr(start, keyEnd - start)] = value;
    }
    return defs;
}

// A number of login.defs: decimal, octal after "0", hex after "0x", as
// shadow-utils takes them; -1 when unset, negative or not a number.
static long LoginDefsNumber(const std::map<std::string, std::string> &defs, const char *key)
{
    auto found = defs.find(key);
    if (found == defs.end() || found->second.empty())
        return -1;
    const char *text = found->second.c_str();
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 0);
    if (errno != 0 || *end != '\0' || end == text || number < 0)
        return -1;
    return number;
}

static long Clamp(long value, long low, long high)
{
    return value < low ? low : value > high ? high : value;
}

// SHA rounds as shadow-utils picks them: a random count between the
// minimum and the maximum; one of them alone is the count; a minimum
// above the maximum is the count; neither leaves libcrypt's default
// (0). Held to the 1000 to 999999999 that libcrypt takes.
static unsigned long ShaRounds(const std::map<std::string, std::string> &defs)
{
    long low = LoginDefsNumber(defs, "SHA_CRYPT_MIN_ROUNDS");
    long high = LoginDefsNumber(defs, "SHA_CRYPT_MAX_ROUNDS");
    if (low < 0 && high < 0)
        return 0;
    if (low < 0)
        low = high;
    if (high < 0 || low > high)
        high = low;
    low = Clamp(low, 1000, 999999999);
    high = Clamp(high, 1000, 999999999);
    unsigned long pick = 0;
    if (low == high || getrandom(&pick, sizeof pick, 0) != sizeof pick)
        return high;
    return low + pick % (high - low + 1);
}

const char *SaltSettingFrom(const char *loginDefsPath)
{
    const std::map<std::string, std::string> defs = ReadLoginDefs(loginDefsPath);
    auto found = defs.find("ENCRYPT_METHOD");
    const std::string method = found == defs.end() ? "" : found->second;
    // Any other name, and no file, leave the method to libcrypt.
    const char *prefix = nullptr;
    unsigned long count = 0;
    if (method == "SHA512" || method == "SHA256") {
        prefix = method == "SHA512" ? "$6$" : "$5$";
        count = ShaRounds(defs);
    } else if (method == "YESCRYPT") {
        prefix = "$y$";
        long cost = LoginDefsNumber(defs, "YESCRYPT_COST_FACTOR");
        count = cost < 0 ? 0 : Clamp(cost, 1, 11);
    } else if (method == "MD5") {
        prefix = "$1$";
    } else if (method == "DES") {
        prefix = "";  // libcrypt's traditional two-character salt
    }
    // Null rbytes: the salt comes from the kernel's random source.
    return crypt_gensalt_rn(prefix, count, nullptr, 0, gSaltBuffer, sizeof gSaltBuffer);
}

const char *MakeSalt()
{
    return SaltSettingFrom("/etc/login.defs");
}

std::string HashNewPassword(const std::string &password)
{
    const char *setting = MakeSalt();
    if (setting == nullptr)
        return std::string();
    struct crypt_data data = {};
    const char *hash = crypt_r(password.c_str(), setting, &data);
    std::string result = hash == nullptr || hash[0] == '\0' || hash[0] == '*' ? "" : hash;
    explicit_bzero(&data, sizeof data);
    return result;
}
