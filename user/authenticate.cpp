// Proves that the requester holds the account named in the form.
#include <cerrno>
#include <crypt.h>
#include <ctime>
#include <pwd.h>
#include <shadow.h>

#include "cgi.h"
#include "user.h"

// The lock file of the accounts' turns: one byte per uid.
static const char kAccountTurnFile[] = "account_turn.lck";
unsigned gAccountTurnSeconds = 10;
static const uid_t kOverflowUid = 65534;

// True when password hashes to stored. crypt reads the method and salt
// from the stored hash; an empty password, an empty entry and a locked
// one ("!" or "*" first) never match.
static bool PasswordMatches(const std::string &password, const std::string &stored)
{
    if (password.empty() || stored.empty() || stored[0] == '!' || stored[0] == '*')
        return false;
    struct crypt_data data = {};
    const char *hash = crypt_r(password.c_str(), stored.c_str(), &data);
    return hash != nullptr && hash[0] != '*' && stored == hash;
}

// Root, the overflow uid and the system's own accounts (uids up to
// SYSTEMUID when it is set) are not served here: no password of theirs
// is tried.
static bool IsServedAccount(uid_t uid)
{
    if (uid == 0 || uid == kOverflowUid)
        return false;
    if (!HasCGIValue("SYSTEMUID"))
        return true;
    return uid > static_cast<uint32_t>(ReadDecimal(GetCGIValue("SYSTEMUID")));
}

// True from the shadow expiry day on, as login reads it; -1 is never.
static bool IsExpired(long expireDay)
{
    return expireDay >= 0 && gClock() / 86400 >= expireDay;
}

// A wrong password costs the guesser a second, as login's FAIL_DELAY.
static void SleepOneSecond()
{
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void (*gFailDelay)() = SleepOneSecond;

// One line in the web server's error log for each refusal, in a fixed
// form that log watchers such as fail2ban can match; event names the
// refusal. Both fields come from the caller and are cut to a length no
// account name or address reaches, so that the line stays one atomic
// write. It goes out once the request is done, never while the
// account's turn is held.
static void ReportRefusal(const char *event, const std::string &name)
{
    const size_t kField = 128;
    HoldStderrText(std::string("quorvel2: ") + event + "; user=" +
                   SanitizeLogField(name.substr(0, kField)) + " rhost=" +
                   SanitizeLogField(GetCGIValue("REMOTE_ADDR").substr(0, kField)) + "\n");
}

static void ReportAuthenticationFailure(const std::string &name)
{
    ReportRefusal("authentication failure", name);
}

void TakeAccountTurn(TurnLock &turn, const std::string &name, uid_t uid)
{
    // While a change of this account is decided and made, or a guess at
    // it fails, the next waits: requests for one account never
    // interleave, and parallel guesses go no faster than one at a time.
    switch (WaitForTurn(turn, kAccountTurnFile, uid, gAccountTurnSeconds)) {
    case TurnResult::Taken:
        return;
    case TurnResult::Busy:
        // No password was tried: the one waited for may be the holder's own.
        ReportRefusal("account busy, password not tried", name);
        RaiseMessage("アカウント(" + name +
                     ")へのほかの要求を処理しているため、パスワードを確かめられませんでした。"
                     "しばらく待ってから、もう一度操作してください。");
    case TurnResult::Unusable:
        RaiseUnusableTurnFile(kAccountTurnFile);
    }
}

void TestPassword(const std::string &name, const std::string &stored)
{
    if (!PasswordMatches(GetCGIValue("PASS"), stored)) {
        ReportAuthenticationFailure(name);
        gFailDelay();
        RaiseMessage("アカウント(" + name + ")のパスワードが正しくありません。");
    }
}

void AuthenticateUser(TurnLock &turn)
{
    const std::string name = GetCGIValue("NAME");

    setpwent();
    struct passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr || !IsServedAccount(pw->pw_uid)) {
        endpwent();
        ReportAuthenticationFailure(name);
        RaiseMessage("アカウント(" + name + ")は登録されていません。");
    }
    const uid_t uid = pw->pw_uid;
    KeepOnlyUser(*pw);
    endpwent();

    // The hash is read in the turn: one that a change waited for has made is the one tried.
    TakeAccountTurn(turn, name, uid);
    setspent();
    struct spwd *sp = getspnam(name.c_str());
    if (sp == nullptr) {
        endspent();
        RaiseMessage("システムエラー（シャドウファイルが読めません）。");
    }
    const std::string stored = sp->sp_pwdp ? sp->sp_pwdp : "";
    const long expireDay = sp->sp_expire;
    endspent();

    TestPassword(name, stored);
    // Told only to the holder of the password, as login tells it.
    if (IsExpired(expireDay))
        RaiseMessage("アカウント(" + name + ")は有効期限が切れています。");
}
