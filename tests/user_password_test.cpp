// The password change against the sandbox with the real usermod, its
// failures, and the order of log line and page.
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"
#include "machine_hash.h"
#include "user.h"

// Kept at global scope, outside the anonymous namespace. The expected pages below spell out the
// same version string and program name again, so a change here must be repeated in kHeader and in
// the back link.
const char kVersionString[] = "quorvel ver.1.5 user version ";
const char kCgiName[] = "quorvel2.cgi";

namespace {

const std::string kHeader = PageHeader("quorvel ver.1.5 user version ");

// Every result page of the password command is built the same way: header, then the message, then
// "<BR>\n", then a back link to the program, then the footer. Tests compare the whole output byte
// for byte, so any change to this layout in the program fails every comparison.
std::string MessagePage(const std::string &message)
{
    return kHeader + message + "<BR>\n" + BackLink("quorvel2.cgi") + PageFooter();
}

const std::string kChanged = MessagePage("パスワードを変更しました");
const std::string kFailed = MessagePage("パスワードの変更に失敗しました。");
const std::string kWrongPassword = MessagePage("アカウント(alice)のパスワードが正しくありません。");

class PasswordChange : public ::testing::Test {
  protected:
    // Each test gets a fresh sandbox whose account files hold only root and alice. Alice's shadow
    // field is a "$6$" (SHA-512) crypt of Old-pas1, so the program has to verify the current
    // password against a real hash.
    void SetUp() override
    {
        sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                            "alice:x:1001:1001:Alice:/home/alice:/bin/sh\n");
        sandbox.WriteGroup("root:x:0:\nalice:x:1001:\n");
        sandbox.WriteShadow("root:*:19000:0:99999:7:::\n"
                            "alice:" + Crypt("Old-pas1", "$6$saltsalt$") +
                            ":19000:0:99999:7:::\n");
        sandbox.WriteGshadow("root:*::\nalice:!::\n");
    }
    // Values go into the POST body as given, so callers must URL-encode special characters
    // themselves. Exit status 0 is expected even when the page reports a refusal or a failure.
    CgiResult Change(const std::string &pass, const std::string &newPass)
    {
        CgiResult result = RunCgi(sandbox, kUserProgram,
                                  CgiRequest::Post("COMMAND=PASSWD&NAME=alice&PASS=" + pass +
                                                   "&NEWPASS=" + newPass));
        EXPECT_EQ(result.status, 0);
        return result;
    }
    Sandbox sandbox;
};

TEST_F(PasswordChange, NewPasswordReplacesTheOldWithRealUsermod)
{
    // WrapCommand runs the real usermod on the sandbox's files. The other tests use FakeCommand,
    // which only records its arguments.
    sandbox.WriteConfig("USERMOD=" + sandbox.WrapCommand("usermod") + "\n");
    EXPECT_EQ(Change("Old-pas1", "New-pw12").out, kChanged);
    const std::string log = sandbox.Log();
    const std::string head = "CPAS,alice,192.0.2.1,";
    // The expected line is the head, then a 16-character timestamp, then a newline: head.size() +
    // 16 + 1 = head.size() + 17. rfind(head, 0) == 0 is a prefix test.
    EXPECT_TRUE(log.size() == head.size() + 17 && log.rfind(head, 0) == 0 &&
                IsTimeStamp(log.substr(head.size(), 16)) && log.back() == '\n')
        << log;

    const std::string shadow = ReadFile(sandbox.etc + "/shadow");
    EXPECT_EQ(shadow.find("New-pw12"), std::string::npos);
    size_t at = shadow.find("alice:");
    ASSERT_NE(at, std::string::npos);
    // The hash field starts right after "alice:" (6 characters) and runs to the next colon. Its
    // length is therefore colonPos - at - 6.
    const std::string hash = shadow.substr(at + 6, shadow.find(':', at + 6) - at - 6);
    EXPECT_TRUE(IsMachineHash("New-pw12", hash));

    // The old password no longer opens the account; the new one does.
    EXPECT_EQ(Change("Old-pas1", "Third-p3").out, kWrongPassword);
    // The sandbox log gathers lines across calls. Neither new password may appear anywhere in it.
    EXPECT_EQ(Change("New-pw12", "Third-p3").out, kChanged);
    EXPECT_EQ(sandbox.Log().find("New-pw12"), std::string::npos);
    EXPECT_EQ(sandbox.Log().find("Third-p3"), std::string::npos);
}

TEST_F(PasswordChange, UsermodGetsOnlyTheHash)
{
    // The fake exits 0 without touching the shadow file, so Old-pas1 stays the current password.
    sandbox.WriteConfig("USERMOD=" + sandbox.FakeCommand("usermod", 0) + "\n");
    const std::string out = Change("Old-pas1", "Secret-7").out;
    EXPECT_EQ(out, kChanged);
    EXPECT_EQ(out.find("Secret-7"), std::string::npos);
    EXPECT_EQ(out.find("Old-pas1"), std::string::npos);
    const auto calls = sandbox.Recorded("usermod");
    ASSERT_EQ(calls.size(), 1u);
    // Exactly three arguments are allowed: "-p", the hash, and the account. The plain password
    // must not appear on usermod's command line.
    ASSERT_EQ(calls[0].size(), 3u);
    EXPECT_EQ(calls[0][0], "-p");
    EXPECT_TRUE(IsMachineHash("Secret-7", calls[0][1]));
    EXPECT_EQ(calls[0][2], "alice");
}

TEST_F(PasswordChange, FailedOrMissingUsermodLogsNothing)
{
    // Four ways the usermod step can fail: the fake exits 1, the setting is empty, there is no
    // USERMOD line at all, or the path names a file that does not exist. Only the first actually
    // reaches a recorded call, hence the count of 1 below.
    const std::string configs[] = {
        "USERMOD=" + sandbox.FakeCommand("usermod", 1) + "\n",
        "USERMOD=\n",
        "",
        "USERMOD=" + sandbox.bin + "/missing-usermod\n",
    };
    for (const std::string &config : configs) {
        sandbox.WriteConfig(config);
        EXPECT_EQ(Change("Old-pas1", "New-pw12").out, kFailed) << config;
    }
    EXPECT_EQ(sandbox.Recorded("usermod").size(), 1u);
    EXPECT_EQ(sandbox.Log(), "");
}

TEST_F(PasswordChange, NewPasswordOutsideTheFormsRulesRunsNothing)
{
    sandbox.WriteConfig("USERMOD=" + sandbox.FakeCommand("usermod", 0) + "\n");
    const std::string empty = "パスワードが入力されていません。";
    const std::string length = "パスワードは6〜8文字にしてください";
    const std::string badChar = "パスワードに使用できない文字が含まれています";
    const std::string simple =
        "パスワードが単純すぎます。<BR>\nアルファベットと数字等を混ぜてください。";
    const std::string same = "現パスワードと、新パスワードが同じです。";
    // Each case pairs a URL-encoded new password with the page it must give. Together they pin the
    // order of the checks: empty first, then the length of 6 to 8, then the allowed characters,
    // then simplicity, then sameness. For example, "abc+de1" decodes '+' to a space and is refused
    // for its characters, not its length.
    const struct {
        const char *newPass;  // URL-encoded
        const std::string &message;
    } refused[] = {
        {"", empty},
        {"ab1-x", length},
        {"abcd-1234", length},
        {"abc%7Ede123", length},  // length is tested before the characters
        {"abc+de1", badChar},
        {"abc%20de1", badChar},
        {"abc%09de1", badChar},
        {"abc%7Ede1", badChar},
        {"abc%7Fde1", badChar},
        {"abc%A4%A2d1", badChar},  // EUC-JP
        {"abcdef", simple},
        {"ABCDEFGH", simple},
        {"123456", simple},
        {"Old-pas1", same},
    };
    for (const auto &c : refused)
        EXPECT_EQ(Change("Old-pas1", c.newPass).out, MessagePage(c.message)) << c.newPass;
    // Without the field at all.
    EXPECT_EQ(RunCgi(sandbox, kUserProgram,
                     CgiRequest::Post("COMMAND=PASSWD&NAME=alice&PASS=Old-pas1"))
                  .out,
              MessagePage(empty));
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());
    EXPECT_EQ(sandbox.Log(), "");

    // Passwords that mix two character classes pass, as do six '!' characters and lengths of 7 and
    // 8. "Old-pas2", one character away from the current password, also passes. The fake usermod
    // leaves the shadow file unchanged, so Old-pas1 stays valid for every call in the loop.
    const char *admitted[] = {"abc123", "Abcdef", "ABC123", "%21%21%21%21%21%21",
                              "abcdef%7D", "abcdefg%21", "Old-pas2"};
    for (const char *newPass : admitted)
        EXPECT_EQ(Change("Old-pas1", newPass).out, kChanged) << newPass;
    // One recorded call per admitted password shows that none of the refused ones ran usermod.
    EXPECT_EQ(sandbox.Recorded("usermod").size(), std::size(admitted));
}

TEST_F(PasswordChange, WrongCurrentPasswordRunsNothing)
{
    sandbox.WriteConfig("USERMOD=" + sandbox.FakeCommand("usermod", 0) + "\n");
    EXPECT_EQ(Change("Old-pas2", "New-pw12").out, kWrongPassword);
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());
    EXPECT_EQ(sandbox.Log(), "");
}

// Runs in a copy of this test program that sees the sandbox's accounts.
void ChangeInProcess(const std::string &root)
{
    // The chdir is asserted first, so a failure stops the child before OpenWorkDirectory runs in
    // the wrong directory.
    ASSERT_EQ(chdir((root + "/www").c_str()), 0);
    OpenWorkDirectory();
    // gCGIData is filled directly instead of parsing a request. USERMOD points at the fake that
    // the parent creates in the sandbox's bin.
    gCGIData = {{"COMMAND", "PASSWD"}, {"NAME", "alice"},
                {"PASS", "Old-pas1"}, {"NEWPASS", "New-pw12"},
                {"REMOTE_ADDR", "192.0.2.1"}, {"USERMOD", root + "/bin/usermod"}};
    bool raised = false;
    // RecordPage captures the page and, separately, the log contents at the moment the page's
    // first byte was written. An ErrorCode from ChangePasswd is caught here, so it is reported by
    // the ASSERT below instead of escaping.
    RecordedPage recorded = RecordPage([&] {
        try {
            ChangePasswd();
        } catch (ErrorCode) {
            raised = true;
        }
    });
    ASSERT_FALSE(raised);
    EXPECT_EQ(recorded.page, kChanged);
    // The log already starts with the CPAS line when the page begins, which shows the log is
    // written before any output.
    EXPECT_EQ(recorded.logAtFirstByte.rfind("CPAS,alice,192.0.2.1,", 0), 0u)
        << recorded.logAtFirstByte;
}

TEST(PasswordChangeOrder, LogLineComesBeforeThePage)
{
    // This test runs in two roles. In the child, SandboxChildRoot gives the root and the test
    // changes the password in-process. In the parent it is null, so the parent builds a sandbox
    // and reruns the test by its full name, which must match the TEST line exactly.
    if (const char *root = SandboxChildRoot()) {
        ChangeInProcess(root);
        return;
    }
    Sandbox sandbox;
    sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                        "alice:x:1001:1001::/home/alice:/bin/sh\n");
    sandbox.WriteShadow("root:*:19000:0:99999:7:::\n"
                        "alice:" + Crypt("Old-pas1", "ab") + ":19000:0:99999:7:::\n");
    // The returned path is not needed, because the child builds its own path from the sandbox
    // root. The parent then checks below that the child called the fake exactly once.
    sandbox.FakeCommand("usermod", 0);
    EXPECT_TRUE(RunTestInSandbox(sandbox, "PasswordChangeOrder.LogLineComesBeforeThePage"));
    EXPECT_EQ(sandbox.Recorded("usermod").size(), 1u);
}

}  // namespace
