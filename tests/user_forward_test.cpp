// Setting and cancelling mail forwarding for a sandbox account with an
// unprivileged uid and gid and a home of its own.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cgi.h"
#include "harness.h"
#include "user.h"

// These global definitions hold the same version text and program name that the expected pages
// below use.
const char kVersionString[] = "quorvel ver.1.5 user version ";
const char kCgiName[] = "quorvel2.cgi";

namespace {

// Returns the directory's entries without "." and "..", sorted so they compare stably. A directory
// that cannot be opened gives an empty list.
std::vector<std::string> HomeEntries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const struct dirent *entry = readdir(d))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Serves as both uid and gid for the account and owns its home, which makes it distinct from root.
const uid_t kUid = 4242;
const std::string kHeader = PageHeader("quorvel ver.1.5 user version ");

// Every forwarding outcome in this file is one message line, followed by a back link to the user
// program.
std::string MessagePage(const std::string &message)
{
    return kHeader + message + "<BR>\n" + BackLink("quorvel2.cgi") + PageFooter();
}

const std::string kOpenFailed = MessagePage(".forwardを開くことができませんでした。");
const std::string kCancelled = MessagePage("転送設定を取り消しました。");
const std::string kRemoveFailed = MessagePage(".forwardを削除することができませんでした。");
const std::string kOwnAddress =
    MessagePage("転送先に現在と同じアドレスを指定することはできません。");

// shown is the address as the page displays it. With KEEP set it starts with "fwd," but lacks the
// backslash that the file has.
std::string SetPage(const std::string &shown)
{
    return MessagePage(shown + "にメールの転送先を設定しました。");
}

// Restores the umask of the test process when it leaves scope.
struct UmaskScope {
    // umask returns the previous mask, which the destructor puts back.
    explicit UmaskScope(mode_t mask) : saved(umask(mask)) {}
    ~UmaskScope() { umask(saved); }
    mode_t saved;
};

class Forwarding : public ::testing::Test {
  protected:
    // The home is under the sandbox root and owned by kUid, with mode 0755, so only the account
    // may create files in it.
    void SetUp() override
    {
        home = sandbox.root + "/home/fwd";
        forward = home + "/.forward";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), kUid, kUid), 0);
        WriteAccount(home, kUid);
        sandbox.WriteConfig("DOMAIN=example.jp\n");
    }
    // Rewrites passwd, group and shadow with root and fwd only. Tests call it again to point fwd
    // at another home or to give it another uid.
    void WriteAccount(const std::string &dir, uint32_t uid)
    {
        const std::string id = std::to_string(uid);
        sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                            "fwd:x:" + id + ":" + id + ":Forward:" + dir + ":/bin/sh\n");
        sandbox.WriteGroup("root:x:0:\nfwd:x:" + id + ":\n");
        sandbox.WriteShadow("root:*:19000:0:99999:7:::\n"
                            "fwd:" + Crypt("Fwd-pass1", "$6$saltsalt$") + ":19000:0:99999:7:::\n");
    }
    // fields: URL-encoded pairs after NAME and PASS.
    CgiResult Post(const std::string &fields, const std::string &pass = "Fwd-pass1")
    {
        // A wrong pass is passed here for the authentication test. fields is appended after a "&".
        return Run(CgiRequest::Post("COMMAND=FORWARD&NAME=fwd&PASS=" + pass + "&" + fields));
    }
    // Every request, refusals included, is expected to end with status 0. Failures show only in
    // the page.
    CgiResult Run(const CgiRequest &request)
    {
        CgiResult result = RunCgi(sandbox, kUserProgram, request);
        EXPECT_EQ(result.status, 0);
        return result;
    }
    int LogLines() const
    {
        const std::string log = sandbox.Log();
        int lines = 0;
        // Counts each "FORD" line for fwd, stepping one byte past every match.
        for (size_t at = 0; (at = log.find("FORD,fwd,192.0.2.1,", at)) != std::string::npos; at++)
            lines++;
        return lines;
    }
    void WriteOwnFile(const std::string &path, const std::string &text, mode_t mode)
    {
        WriteFile(path, text, mode);
        // Files written by the test process belong to root until they are chowned here.
        ASSERT_EQ(chown(path.c_str(), kUid, kUid), 0);
    }
    Sandbox sandbox;
    std::string home, forward;
};

// A zero umask shows that the mode 0644 comes from the program, not from the caller's mask.
TEST_F(Forwarding, SetWritesExactBytesOwnedByTheAccount)
{
    UmaskScope mask(0);
    const struct {
        const char *fields;
        std::string content;
        std::string shown;
    } cases[] = {
        {"SELECT=SET&EMAIL=a@b.co.jp", "a@b.co.jp", "a@b.co.jp"},
        {"SELECT=SET&EMAIL=a@b.co.jp&KEEP=1", "\\fwd,a@b.co.jp", "fwd,a@b.co.jp"},
        {"SELECT=SET&EMAIL=a@b.co.jp&KEEP=on", "\\fwd,a@b.co.jp", "fwd,a@b.co.jp"},
        {"SELECT=SET&EMAIL=a@b.co.jp&KEEP=", "a@b.co.jp", "a@b.co.jp"},
        {"SELECT=SET&EMAIL=", "", ""},
        {"SELECT=SET&EMAIL=&KEEP=1", "\\fwd,", "fwd,"},
        {"SELECT=SET&EMAIL=FWD@example.jp", "FWD@example.jp", "FWD@example.jp"},
        {"SELECT=SET&EMAIL=fwd@example.jp.", "fwd@example.jp.", "fwd@example.jp."},
    };
    int lines = 0;
    for (const auto &c : cases) {
        // Each case starts without a file, so the file is always a new creation.
        unlink(forward.c_str());
        EXPECT_EQ(Post(c.fields).out, SetPage(c.shown)) << c.fields;
        EXPECT_EQ(ReadFile(forward), c.content) << c.fields;
        struct stat st = {};
        ASSERT_EQ(lstat(forward.c_str(), &st), 0) << c.fields;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.fields;
        EXPECT_EQ(st.st_uid, kUid);
        EXPECT_EQ(st.st_gid, kUid);
        // Each accepted setting adds exactly one log line to the running count.
        EXPECT_EQ(LogLines(), ++lines) << c.fields;
    }
}

// Rewriting keeps the old mode but clears the group and other write bits, for example 0666 becomes
// 0644 and 0602 becomes 0600.
TEST_F(Forwarding, ExistingFileIsRewrittenWritableOnlyByTheAccount)
{
    const struct {
        mode_t before, after;
    } cases[] = {
        {0600, 0600}, {0644, 0644}, {0666, 0644}, {0620, 0600},
        {0602, 0600}, {0775, 0755},
    };
    for (const auto &c : cases) {
        unlink(forward.c_str());
        // The old content is longer than the new one, so the exact read below shows the file was
        // truncated.
        WriteOwnFile(forward, "old-address-that-is-longer@example.org\n", c.before);
        // Sets the exact starting mode, whatever the process umask did to WriteFile's creation.
        ASSERT_EQ(chmod(forward.c_str(), c.before), 0);
        EXPECT_EQ(Post("SELECT=SET&EMAIL=new@x.jp").out, SetPage("new@x.jp"));
        EXPECT_EQ(ReadFile(forward), "new@x.jp");
        struct stat st = {};
        ASSERT_EQ(stat(forward.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    }
}

TEST_F(Forwarding, WritableFileOfAnotherOwnerIsLeftAsItIs)
{
    // The account may write it but can't take others' write right away.
    WriteFile(forward, "root's@x.jp", 0666);
    ASSERT_EQ(chmod(forward.c_str(), 0666), 0);
    EXPECT_EQ(Post("SELECT=SET&EMAIL=new@x.jp").out, kOpenFailed);
    EXPECT_EQ(ReadFile(forward), "root's@x.jp");
    EXPECT_EQ(sandbox.Log(), "");
}

TEST_F(Forwarding, OnlyARegularFileIsWritten)
{
    // The FIFO belongs to the account, so ownership alone does not refuse it.
    ASSERT_EQ(mkfifo(forward.c_str(), 0644), 0);
    ASSERT_EQ(chown(forward.c_str(), kUid, kUid), 0);
    // Without a reader the open must not wait for one; with a reader it
    // opens, but a FIFO is not written either.
    EXPECT_EQ(Post("SELECT=SET&EMAIL=a@b.jp").out, kOpenFailed);
    int reader = open(forward.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(Post("SELECT=SET&EMAIL=a@b.jp").out, kOpenFailed);
    char byte;
    // Returns 0 with nothing read: the program wrote nothing into the pipe.
    EXPECT_EQ(read(reader, &byte, 1), 0);
    close(reader);
    struct stat st = {};
    ASSERT_EQ(lstat(forward.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(sandbox.Log(), "");
}

// The own-address refusal leaves the existing file and the log untouched.
TEST_F(Forwarding, OwnLocalAddressIsRefused)
{
    WriteOwnFile(forward, "kept@x.jp", 0644);
    EXPECT_EQ(Post("SELECT=SET&EMAIL=fwd@example.jp").out, kOwnAddress);
    // With no SELECT at all, the own address is still refused.
    EXPECT_EQ(Post("EMAIL=fwd@example.jp").out, kOwnAddress);
    EXPECT_EQ(ReadFile(forward), "kept@x.jp");
    EXPECT_EQ(sandbox.Log(), "");

    // Without DOMAIN the own address is the name and "@" alone.
    sandbox.WriteConfig("");
    EXPECT_EQ(Post("SELECT=SET&EMAIL=fwd@").out, kOwnAddress);
    EXPECT_EQ(ReadFile(forward), "kept@x.jp");
    EXPECT_EQ(sandbox.Log(), "");
    EXPECT_EQ(Post("SELECT=SET&EMAIL=fwd@example.jp").out, SetPage("fwd@example.jp"));
    EXPECT_EQ(ReadFile(forward), "fwd@example.jp");

    // A cancellation is not tested against the address.
    sandbox.WriteConfig("DOMAIN=example.jp\n");
    EXPECT_EQ(Post("SELECT=RESET&EMAIL=fwd@example.jp").out, kCancelled);
    EXPECT_FALSE(PathExists(forward));
}

// Anything beyond the characters of a plain address is refused. This rules out pipes, paths,
// includes, line breaks, blanks, markup characters and 8-bit bytes.
TEST_F(Forwarding, AddressWithOtherThanAddressCharactersIsRefused)
{
    WriteOwnFile(forward, "kept@x.jp", 0644);
    const std::string refused =
        MessagePage("転送先に使用できない文字が含まれています。");
    const char *cases[] = {
        "SELECT=SET&EMAIL=%7C%2Fbin%2Fsh+-c+id",      // a pipe
        "SELECT=SET&EMAIL=a@b.jp,%7Cid",              // a pipe as a second entry
        "SELECT=SET&EMAIL=%2Ftmp%2Fmailbox",          // a file
        "SELECT=SET&EMAIL=:include:%2Fetc%2Fx",       // an include
        "SELECT=SET&EMAIL=a@b.jp%0A%7Cid",            // a second line
        "SELECT=SET&EMAIL=a@b.jp%0D",
        "SELECT=SET&EMAIL=a+b@c.jp",                  // a blank
        "SELECT=SET&EMAIL=%26%3C%3E%22%27x",
        "SELECT=SET&EMAIL=%A4%A2@b.jp&KEEP=1",        // EUC-JP
    };
    for (const char *fields : cases) {
        EXPECT_EQ(Post(fields).out, refused) << fields;
        EXPECT_EQ(ReadFile(forward), "kept@x.jp") << fields;
    }
    EXPECT_EQ(sandbox.Log(), "");

    // The characters of an address pass, capitals too; a cancellation
    // does not look at the address.
    EXPECT_EQ(Post("SELECT=SET&EMAIL=A.b_c-d%2Be@x.jp").out, SetPage("A.b_c-d+e@x.jp"));
    EXPECT_EQ(ReadFile(forward), "A.b_c-d+e@x.jp");
    EXPECT_EQ(Post("SELECT=RESET&EMAIL=%7Cid").out, kCancelled);
    EXPECT_FALSE(PathExists(forward));
}

// Only the exact value "SET" sets. Lowercase, other values, an empty value and a missing SELECT
// all cancel.
TEST_F(Forwarding, AnySelectButSetCancels)
{
    const char *cases[] = {"SELECT=RESET&EMAIL=a@b.jp", "SELECT=set&EMAIL=a@b.jp",
                           "SELECT=xyz&EMAIL=a@b.jp", "SELECT=&EMAIL=a@b.jp",
                           "EMAIL=a@b.jp", "SELECT=RESET"};
    int lines = 0;
    for (const char *fields : cases) {
        // Each case starts from a file owned by the account, so each removal is real and logged.
        WriteOwnFile(forward, "a@b.jp", 0644);
        EXPECT_EQ(Post(fields).out, kCancelled) << fields;
        EXPECT_FALSE(PathExists(forward)) << fields;
        EXPECT_EQ(LogLines(), ++lines) << fields;
    }
    // Cancelling without a file still logs.
    EXPECT_EQ(Post("SELECT=RESET").out, kCancelled);
    EXPECT_EQ(LogLines(), ++lines);
}

TEST_F(Forwarding, LinkAtThePathReachesNothing)
{
    const std::string secret = sandbox.root + "/secret";
    WriteFile(secret, "root only\n", 0600);
    const std::string own = home + "/elsewhere";
    WriteOwnFile(own, "own file\n", 0644);
    // A symbolic link is refused whether it points at root's file or at a file the account owns.
    for (const std::string &target : {secret, own}) {
        unlink(forward.c_str());
        ASSERT_EQ(symlink(target.c_str(), forward.c_str()), 0);
        EXPECT_EQ(Post("SELECT=SET&EMAIL=a@b.jp").out, kOpenFailed) << target;
    }
    unlink(forward.c_str());
    // A hard link to root's file is refused as well, so the file at the path is not followed or
    // written.
    ASSERT_EQ(link(secret.c_str(), forward.c_str()), 0);
    EXPECT_EQ(Post("SELECT=SET&EMAIL=a@b.jp").out, kOpenFailed);
    EXPECT_EQ(ReadFile(secret), "root only\n");
    EXPECT_EQ(ReadFile(own), "own file\n");
    EXPECT_EQ(sandbox.Log(), "");

    // A cancellation removes the link, never what it leads to.
    unlink(forward.c_str());
    ASSERT_EQ(symlink(secret.c_str(), forward.c_str()), 0);
    EXPECT_EQ(Post("SELECT=RESET").out, kCancelled);
    EXPECT_FALSE(PathExists(forward));
    EXPECT_EQ(ReadFile(secret), "root only\n");
}

// The home is root's with mode 0755, so the account cannot create a file in it.
TEST_F(Forwarding, HomeTheAccountCannotWriteIsNotWritten)
{
    const std::string rootHome = sandbox.root + "/home/rootowned";
    ASSERT_EQ(mkdir(rootHome.c_str(), 0755), 0);
    WriteAccount(rootHome, kUid);
    EXPECT_EQ(Post("SELECT=SET&EMAIL=a@b.jp").out, kOpenFailed);
    EXPECT_FALSE(PathExists(rootHome + "/.forward"));
    EXPECT_EQ(sandbox.Log(), "");

    // A file there is not removed by a cancellation, which says so.
    WriteFile(rootHome + "/.forward", "stays", 0644);
    ASSERT_EQ(chown((rootHome + "/.forward").c_str(), kUid, kUid), 0);
    // The file is the account's, but removing it needs write access to the directory, so the
    // removal fails.
    EXPECT_EQ(Post("SELECT=RESET").out, kRemoveFailed);
    EXPECT_EQ(ReadFile(rootHome + "/.forward"), "stays");
    EXPECT_EQ(sandbox.Log(), "");
    // Nothing there to remove is a cancellation done.
    unlink((rootHome + "/.forward").c_str());
    // A missing file counts as cancelled and writes the single log line.
    EXPECT_EQ(Post("SELECT=RESET").out, kCancelled);
    EXPECT_EQ(LogLines(), 1);
}

TEST_F(Forwarding, EmptyHomeFieldGivesTheRootPath)
{
    // The empty home would make the path "/.forward" on the real machine. The test skips rather
    // than risk that file.
    if (PathExists("/.forward"))
        GTEST_SKIP() << "/.forward exists on this machine";
    // The home field is empty, so nothing may be created at the root.
    WriteAccount("", kUid);
    EXPECT_EQ(Post("SELECT=SET&EMAIL=a@b.jp").out, kOpenFailed);
    EXPECT_FALSE(PathExists("/.forward"));
    EXPECT_EQ(sandbox.Log(), "");
}

// A caller's file-size limit would cut the address short: a limit that
// can't be lifted refuses the request before anything is written.
TEST_F(Forwarding, UnliftableFileSizeLimitWritesNothing)
{
    CgiRequest request =
        CgiRequest::Post("COMMAND=FORWARD&NAME=fwd&PASS=Fwd-pass1&SELECT=SET&"
                         "EMAIL=a-long-address@example.org");
    // Four bytes is shorter than the address. runAsUid starts the program under 65534 instead of
    // root.
    request.fileSizeLimit = 4;
    request.runAsUid = 65534;
    const std::string refused = MessagePage("ファイルの大きさの制限を外すことができません。"
                                            "制限なしで起動してください。");
    EXPECT_EQ(Run(request).out, refused);
    EXPECT_FALSE(PathExists(forward));
    EXPECT_EQ(sandbox.Log(), "");
    // An existing file stays whole, and no new file is left beside it.
    WriteOwnFile(forward, "kept@x.jp", 0644);
    EXPECT_EQ(Run(request).out, refused);
    EXPECT_EQ(ReadFile(forward), "kept@x.jp");
    // No temporary or partial file is left in the home.
    EXPECT_EQ(HomeEntries(home), std::vector<std::string>{".forward"});
}

TEST_F(Forwarding, IdentityThatCannotBeTakenTouchesNothing)
{
    // -1 would leave root's identity in place.
    const std::string rootHome = sandbox.root + "/home/rootowned";
    ASSERT_EQ(mkdir(rootHome.c_str(), 0755), 0);
    // The uid and gid are both the largest value. The home is root's and left as created.
    WriteAccount(rootHome, 4294967295u);
    EXPECT_EQ(Post("SELECT=SET&EMAIL=a@b.jp").out, kOpenFailed);
    EXPECT_FALSE(PathExists(rootHome + "/.forward"));
    // Not chowned, so this file is root's and must survive a cancellation.
    WriteFile(rootHome + "/.forward", "stays", 0644);
    EXPECT_EQ(Post("SELECT=RESET").out, kRemoveFailed);
    EXPECT_EQ(ReadFile(rootHome + "/.forward"), "stays");
    EXPECT_EQ(sandbox.Log(), "");
}

TEST_F(Forwarding, FailedAuthenticationTouchesNothing)
{
    WriteOwnFile(forward, "kept@x.jp", 0644);
    // A wrong password refuses a cancellation too, and the page must not echo it back.
    const std::string out = Post("SELECT=RESET", "Fwd-pass2").out;
    EXPECT_EQ(out, MessagePage("アカウント(fwd)のパスワードが正しくありません。"));
    EXPECT_EQ(out.find("Fwd-pass2"), std::string::npos);
    EXPECT_EQ(Post("SELECT=SET&EMAIL=z@x.jp", "Fwd-pass2").out,
              MessagePage("アカウント(fwd)のパスワードが正しくありません。"));
    EXPECT_EQ(ReadFile(forward), "kept@x.jp");
    EXPECT_EQ(sandbox.Log(), "");

    // An expired account (chage -E 1) with its right password.
    sandbox.WriteShadow("fwd:" + Crypt("Fwd-pass1", "$6$saltsalt$") + ":19000:0:99999:7::1:\n");
    const std::string expired = MessagePage("アカウント(fwd)は有効期限が切れています。");
    EXPECT_EQ(Post("SELECT=SET&EMAIL=z@x.jp").out, expired);
    EXPECT_EQ(Post("SELECT=RESET").out, expired);
    EXPECT_EQ(ReadFile(forward), "kept@x.jp");
    EXPECT_EQ(sandbox.Log(), "");
}

// In the test process itself: root's identity after every way out of
// UpdateForwardFile, and the log line written before the page.
std::string gLogAtFirstOutput;

// The first call returns the count. The second fills the vector and its return value trims it.
std::vector<gid_t> Groups()
{
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    if (!groups.empty())
        groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()),
                                                    groups.data())));
    return groups;
}

class ForwardingInProcess : public Forwarding {
  protected:
    // Works in the sandbox's www directory, so "quorvel.log" below is the sandbox log. TearDown
    // returns to the saved directory.
    void SetUp() override
    {
        Forwarding::SetUp();
        char *cwd = getcwd(nullptr, 0);
        savedCwd = cwd;
        free(cwd);
        ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
        OpenWorkDirectory();
    }
    void TearDown() override { EXPECT_EQ(chdir(savedCwd.c_str()), 0); }

    // The page that UpdateForwardFile prints for the account.
    std::string Update(const UserRecord &account,
                       const std::map<std::string, std::string> &fields)
    {
        // The user list is replaced by this one account, and IndexUserCache runs after that so it
        // indexes the new list.
        gUserList.assign({account});
        IndexUserCache();
        // The fields are replaced whole. COMMAND, NAME and the remote address are then set last,
        // so a step's fields cannot change them.
        gCGIData = fields;
        gCGIData["COMMAND"] = "FORWARD";
        gCGIData["NAME"] = std::string(Text(account.name));
        gCGIData["REMOTE_ADDR"] = "192.0.2.1";
        RecordedPage recorded = RecordPage(UpdateForwardFile);
        // Keeps what the log held when the page's first byte was printed. This shows the line was
        // logged before the output began.
        gLogAtFirstOutput = recorded.logAtFirstByte;
        return recorded.page;
    }
    std::string savedCwd;
};

TEST_F(ForwardingInProcess, RootAgainAfterEveryRequest)
{
    // Captured before any step. Each step must restore root's uids, this gid and this group list.
    const gid_t egid = getegid();
    const std::vector<gid_t> groups = Groups();
    UserRecord account{AddText("fwd"), kUid, kUid, {}, AddText(home), AddText("/bin/sh")};
    // Its home is the sandbox's /home, where the account cannot write, and it holds a "stays" file
    // created by the test process.
    UserRecord noHome{AddText("fwd"), kUid, kUid, {}, AddText(sandbox.root + "/home"),
                      AddText("/bin/sh")};
    // The largest uid and gid value, which must be refused before any file is touched.
    UserRecord noIdentity{AddText("fwd"), 4294967295u, 4294967295u, {}, AddText(home),
                          AddText("/bin/sh")};
    WriteFile(std::string(Text(noHome.dir)) + "/.forward", "stays", 0644);

    const struct {
        const UserRecord *account;
        std::map<std::string, std::string> fields;
        std::string page;
        bool logged;
    } steps[] = {
        {&account, {{"SELECT", "SET"}, {"EMAIL", "a@b.jp"}}, SetPage("a@b.jp"), true},
        {&noHome, {{"SELECT", "SET"}, {"EMAIL", "a@b.jp"}}, kOpenFailed, false},
        {&noIdentity, {{"SELECT", "SET"}, {"EMAIL", "a@b.jp"}}, kOpenFailed, false},
        {&account, {{"SELECT", "RESET"}}, kCancelled, true},
        {&noHome, {{"SELECT", "RESET"}}, kRemoveFailed, false},
        {&account, {{"SELECT", "SET"}, {"EMAIL", "c@d.jp"}, {"KEEP", "1"}},
         SetPage("fwd,c@d.jp"), true},
    };
    for (const auto &step : steps) {
        // Removes the log so each step sees only its own line.
        unlink("quorvel.log");
        EXPECT_EQ(Update(*step.account, step.fields), step.page);
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getuid(), 0u);
        EXPECT_EQ(getegid(), egid);
        EXPECT_EQ(Groups(), groups);
        if (step.logged)
            EXPECT_EQ(gLogAtFirstOutput.rfind("FORD,fwd,192.0.2.1,", 0), 0u);
        else
            EXPECT_EQ(sandbox.Log(), "");
    }
    // The last setting is left in place, with the KEEP prefix.
    EXPECT_EQ(ReadFile(forward), "\\fwd,c@d.jp");
}

}  // namespace
