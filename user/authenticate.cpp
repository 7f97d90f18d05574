// Proves that the requester holds the account named in the form.
#include <crypt.h>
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

void AuthenticateUser()
{
    const std::string name = GetCGIValue("NAME");

    setpwent();
    struct passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr) {
        endpwent();
        gErrorMessage = "アカウント(" + name + ")は登録されていません。";
        throw ErrorCode::Message;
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
        gErrorMessage = "システムエラー（シャドウファイルが読めません）。";
        throw ErrorCode::Message;
    }
    const std::string stored = sp->sp_pwdp ? sp->sp_pwdp : "";
    endspent();

    if (!PasswordMatches(GetCGIValue("PASS"), stored)) {
        gErrorMessage = "アカウント(" + name + ")のパスワードが正しくありません。";
        throw ErrorCode::Message;
    }
}
