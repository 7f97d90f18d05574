// Proves that the requester holds the account named in the form.
#include <cerrno>
#include <crypt.h>
#include <ctime>
#include <pwd.h>
#include <shadow.h>

#include "cgi.h"
#include "user.h"

// True when password hashes to stored. crypt reads the method and salt
// from the stored hash; an empty or locked entry never matches.
static bool PasswordMatches(const std::string &password, const std::string &stored)
{
    if (stored.empty())
        return false;
    struct crypt_data data = {};
    const char *hash = crypt_r(password.c_str(), stored.c_str(), &data);
    return hash != nullptr && hash[0] != '*' && stored == hash;
}

// Root and the system's own accounts (uid 0, and uids up to SYSTEMUID
// when it is set) are not served here: no password of theirs is tried.
static bool IsServedAccount(uid_t uid)
{
    if (uid == 0)
        return false;
    if (!HasCGIValue("SYSTEMUID"))
        return true;
    return uid > static_cast<uint32_t>(ReadDecimal(GetCGIValue("SYSTEMUID")));
}

// A wrong password costs the guesser a second, as login's FAIL_DELAY.
static void FailDelay()
{
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void AuthenticateUser()
{
    const std::string name = GetCGIValue("NAME");

    setpwent();
    struct passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr || !IsServedAccount(pw->pw_uid)) {
        endpwent();
        RaiseMessage("アカウント(" + name + ")は登録されていません。");
    }
    KeepOnlyUser(*pw);
    endpwent();

    setspent();
    struct spwd *sp = getspnam(name.c_str());
    if (sp == nullptr) {
        endspent();
        RaiseMessage("システムエラー（シャドウファイルが読めません）。");
    }
    const std::string stored = sp->sp_pwdp ? sp->sp_pwdp : "";
    endspent();

    if (!PasswordMatches(GetCGIValue("PASS"), stored)) {
        FailDelay();
        RaiseMessage("アカウント(" + name + ")のパスワードが正しくありません。");
    }
}
