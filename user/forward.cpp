// The forwarding form and the setting and cancelling of mail forwarding.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cgi.h"
#include "user.h"

// Takes the account's identity (groups, then effective gid, then
// effective uid) for the file operations on its forwarding file, and
// gives back the previous identity, in reverse order, on every way out.
class AccountIdentity {
  public:
    explicit AccountIdentity(const UserRecord &account);
    ~AccountIdentity() { Restore(); }
    AccountIdentity(const AccountIdentity &) = delete;
    AccountIdentity &operator=(const AccountIdentity &) = delete;

    bool Taken() const { return euidSet_; }
    void Restore();

  private:
    std::vector<gid_t> savedGroups_;
    gid_t savedEgid_ = 0;
    bool groupsSet_ = false;
    bool egidSet_ = false;
    bool euidSet_ = false;
};

AccountIdentity::AccountIdentity(const UserRecord &account)
{
    // -1 means "unchanged" to setegid and seteuid: never an identity.
    if (account.uid == static_cast<uid_t>(-1) || account.gid == static_cast<gid_t>(-1))
        return;
    savedEgid_ = getegid();
    int count = getgroups(0, nullptr);
    if (count < 0)
        return;
    savedGroups_.resize(static_cast<size_t>(count));
    if (count > 0 && getgroups(count, savedGroups_.data()) != count)
        return;

    const gid_t gid = account.gid;
    if (setgroups(1, &gid) != 0)
        return;
    groupsSet_ = true;
    if (setegid(gid) != 0) {
        Restore();
        return;
    }
    egidSet_ = true;
    if (seteuid(account.uid) != 0) {
        Restore();
        return;
    }
    euidSet_ = true;
}

// Going on with the account's identity would write the log and the page
// as the wrong user: a failed return to root ends the process.
void AccountIdentity::Restore()
{
    if (euidSet_) {
        if (seteuid(0) != 0)
            abort();
        euidSet_ = false;
    }
    if (egidSet_) {
        if (setegid(savedEgid_) != 0)
            abort();
        egidSet_ = false;
    }
    if (groupsSet_) {
        if (setgroups(savedGroups_.size(), savedGroups_.data()) != 0)
            abort();
        groupsSet_ = false;
    }
}

static bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

static void PrintOpenFailurePage()
{
    PrintMessagePage(".forwardを開くことができませんでした。", true);
}

static void PrintRemoveFailurePage()
{
    PrintMessagePage(".forwardを削除することができませんでした。", true);
}

// The mode of the new forwarding file, or -1 when an existing one must
// be left alone: only a regular file of the account's own, with no
// other name, is replaced. It keeps its mode but never stays writable by
// others, since the mail system runs what it names with the account's
// rights.
static int ForwardFileMode(const std::string &path, uid_t uid)
{
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0644 : -1;
    // A link count of 0 is no second name: a concurrent request has just
    // renamed its new file over this one.
    if (!S_ISREG(st.st_mode) || st.st_uid != uid || st.st_nlink > 1)
        return -1;
    return static_cast<int>(st.st_mode & 0777 & ~(S_IWGRP | S_IWOTH));
}

// Writes content to a new file beside path and renames it over path, so
// that readers and concurrent writers only ever see a whole file. The
// new file is removed on every failure.
static bool ReplaceForwardFile(const std::string &path, const std::string &content,
                               const UserRecord &account)
{
    const int mode = ForwardFileMode(path, account.uid);
    if (mode < 0)
        return false;
    std::string temp = path + ".XXXXXX";  // mkostemp: O_CREAT | O_EXCL, 0600
    int fd = mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool done = WriteAll(fd, content) && fsync(fd) == 0 &&
                fchmod(fd, static_cast<mode_t>(mode)) == 0;
    if (fchown(fd, account.uid, account.gid) != 0) {
        // Created under the account's identity: it is the owner already.
    }
    if (close(fd) != 0)
        done = false;
    if (done)
        done = rename(temp.c_str(), path.c_str()) == 0;
    if (!done)
        unlink(temp.c_str());
    return done;
}

void PrintForwardForm()
{
    PrintPageHeader();
    printf("<SCRIPT language=\"JavaScript\">\n<!--\n");
    PrintCheckFrdNameScript();
    PrintCheckForwardScript();
    printf("//-->\n</SCRIPT>\n\n");
    printf("<FORM ACTION=\"./%s\" METHOD=\"POST\" NAME=\"form\">\n", kCgiName);
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\">\n\n", "COMMAND", "FORWARD");
    printf("<TABLE>\n<CAPTION><FONT SIZE=\"+2\">メール転送設定</CAPTION>\n");
    printf("<TR><TD NOWRAP>アカウント</TD>\n");
    printf("<TD><INPUT TYPE=\"TEXT\"     NAME=\"%s\"  SIZE=\"30\" MAXLENGTH=\"10\"></TD></TR>\n\n",
           "NAME");
    printf("<TR><TD NOWRAP>パスワード</TD>\n");
    printf("<TD><INPUT TYPE=\"PASSWORD\" NAME=\"%s\"  SIZE=\"30\" MAXLENGTH=\"15\"></TD></TR>\n\n",
           "PASS");
    printf("<TR><TD NOWRAP><INPUT TYPE=\"RADIO\" NAME=\"%s\" VALUE=\"%s\" CHECKED>転送設定</TD>\n",
           "SELECT", "SET");
    printf("<TD><INPUT TYPE=\"TEXT\"     NAME=\"%s\" SIZE=\"30\" MAXLENGTH=\"50\"></TR>\n\n",
           "EMAIL");
    printf("<TR><TD><BR></TD>\n");
    printf("<TD NOWRAP><INPUT TYPE=\"CHECKBOX\" NAME=\"%s\" VALUE=\"1\"> メールをサーバに残す</TD></TR>\n\n",
           "KEEP");
    printf("<TR><TD COLSPAN=\"2\"><INPUT TYPE=\"RADIO\" NAME=\"%s\" VALUE=\"%s\">転送設定を解除する</TD></TR>\n\n",
           "SELECT", "RESET");
    printf("<TR><TD COLSPAN=\"2\" ALIGN=\"RIGHT\">\n");
    printf("<INPUT TYPE=\"BUTTON\" VALUE=\" 変 更 \" onClick=\"CheckForward()\">\n");
    printf("<INPUT TYPE=\"RESET\" VALUE=\"中 止 \">\n\n");
    printf("</TABLE>\n</FORM>\n");
    PrintPageFooter();
}

void SetForward()
{
    // Decided and written in the account's turn.
    TurnLock turn;
    AuthenticateUser(turn);
    if (!VerifyForwardTarget())
        return;
    UpdateForwardFile();
}

bool VerifyForwardTarget()
{
    if (GetCGIValue("SELECT") == "RESET")
        return true;
    const std::string own = GetCGIValue("NAME") + "@" + GetCGIValue("DOMAIN");
    if (GetCGIValue("EMAIL") == own) {
        PrintMessagePage("転送先に現在と同じアドレスを指定することはできません。", true);
        return false;
    }
    // The mail system reads the file as a list of directives: a line
    // break, a blank or a "|", "/" or ":" would let a request run a
    // command or write a file as the account. Only address characters go.
    static const char kAddressChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+.@";
    if (GetCGIValue("SELECT") == "SET" &&
        GetCGIValue("EMAIL").find_first_not_of(kAddressChars) != std::string::npos) {
        PrintMessagePage("転送先に使用できない文字が含まれています。", true);
        return false;
    }
    return true;
}

void UpdateForwardFile()
{
    if (gUserByName.size() != 1) {
        PrintOpenFailurePage();
        return;
    }
    const UserRecord &account = gUserList[gUserByName[0].index];
    const std::string path = std::string(Text(account.dir)) + "/.forward";
    const std::string name = GetCGIValue("NAME");
    const std::string email = GetCGIValue("EMAIL");
    const bool keep = !GetCGIValue("KEEP").empty();

    const bool cancel = GetCGIValue("SELECT") != "SET";
    AccountIdentity identity(account);
    if (!identity.Taken()) {
        if (cancel)
            PrintRemoveFailurePage();
        else
            PrintOpenFailurePage();
        return;
    }

    if (cancel) {
        // A missing file is cancelled already.
        const bool removed = unlink(path.c_str()) == 0 || errno == ENOENT;
        identity.Restore();
        if (!removed) {
            PrintRemoveFailurePage();
            return;
        }
        WriteUserLog(name);
        PrintMessagePage("転送設定を取り消しました。", true);
        return;
    }

    const std::string content = keep ? "\\" + name + "," + email : email;
    if (!ReplaceForwardFile(path, content, account)) {
        identity.Restore();
        PrintOpenFailurePage();
        return;
    }
    identity.Restore();
    // The line before the page: a page that can't be built loses no line.
    WriteUserLog(name);

    std::string message;
    if (keep)
        message = EscapeHtmlValue(name) + "," + EscapeHtmlValue(email) +
                  "にメールの転送先を設定しました。";
    else
        message = EscapeHtmlValue(email) + "にメールの転送先を設定しました。";
    PrintMessagePage(message + "<BR>\n", true);
}
