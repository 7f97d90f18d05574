// Log time stamp, password salt and the hash of a new password.
#include "cgi.h"

#include <crypt.h>
#include <cstdio>

static time_t SystemClock()
{
    return time(nullptr);
}

time_t (*gClock)() = SystemClock;
char gSaltBuffer[3] = "";

static const char kSaltAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";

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

const char *MakeSalt()
{
    uint32_t t = static_cast<uint32_t>(gClock());
    gSaltBuffer[0] = kSaltAlphabet[t % 64];
    gSaltBuffer[1] = kSaltAlphabet[(t / 64) % 64];
    gSaltBuffer[2] = '\0';
    return gSaltBuffer;
}

std::string HashNewPassword(const std::string &password)
{
    struct crypt_data data = {};
    const char *hash = crypt_r(password.c_str(), MakeSalt(), &data);
    if (hash == nullptr || hash[0] == '\0' || hash[0] == '*')
        return std::string();
    return hash;
}
