// Proves that the requester holds the account named in the form.
#include <cerrno>
#include <crypt.h>
#include <ctime>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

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

// One line in the web server's error log for each refused guess, in a
// fixed form that log watchers such as fail2ban can match.
// Both fields come from the caller and are cut to a length no account
// name or address reaches, so that the line stays one atomic write.
static void ReportAuthenticationFailure(const std::string &name)
{
    const size_t kField = 128;
    const std::string line =
        "quorvel2: authentication failure; user=" + SanitizeLogField(name.substr(0, kField)) +
        " rhost=" + SanitizeLogField(GetCGIValue("REMOTE_ADDR").substr(0, kField)) + "\n";
    // One write, so that lines of concurrent requests never mix.
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nowhere left to tell it.
    }
}

void AuthenticateUser()
{
    const std::string name = GetCGIValue("NAME");

    setpwent();
    struct passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr || !IsServedAccount(pw->pw_uid)) {
        endpwent();
        ReportAuthenticationFailure(name);
        RaiseMessage("アカウント(" + name + ")は登録されていません。");
    }
    UserRecord account;
    account.name = pw->pw_name;
    account.uid = pw->pw_uid;
    account.gid = pw->pw_gid;
    account.gecos = pw->pw_gecos ? pw->pw_gecos : "";
    account.dir = pw->pw_dir ? pw->pw_dir : "";
    account.shell = pw->pw_shell ? pw->pw_shell : "";
    endpwent();
    gUserByName.clear();
    gUserByName[account.name] = account;

    setspent();
    struct spwd *sp = getspnam(name.c_str());
    if (sp == nullptr) {
        endspent();
        RaiseMessage("システムエラー（シャドウファイルが読めません）。");
    }
    const std::string stored = sp->sp_pwdp ? sp->sp_pwdp : "";
    endspent();

    if (!PasswordMatches(GetCGIValue("PASS"), stored)) {
        ReportAuthenticationFailure(name);
        FailDelay();
        RaiseMessage("アカウント(" + name + ")のパスワードが正しくありません。");
    }
}
