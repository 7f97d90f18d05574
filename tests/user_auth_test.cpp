// Authentication of the account holder against the sandbox's passwd and
// shadow, through the password change with a fake usermod.
#include <chrono>
#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <optional>

#include "cgi.h"
#include "harness.h"
#include "user.h"

const char kVersionString[] = "quorvel ver.1.5 user version ";
const char kCgiName[] = "quorvel2.cgi";

namespace {

const std::string kHeader = PageHeader("quorvel ver.1.5 user version ");

std::string ErrorPage(const std::string &message)
{
    return kHeader + message + "<BR>\n" + BackLink("quorvel2.cgi") + PageFooter();
}

const std::string kChanged = kHeader + "パスワードを変更しました<BR>\n" +
                             BackLink("quorvel2.cgi") + PageFooter();

std::string YescryptSetting()
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char *made = crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting);
    return made ? made : "";
}

class Authentication : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const std::string yescrypt = Crypt("yes-pass1", YescryptSetting());
        ASSERT_EQ(yescrypt.compare(0, 3, "$y$"), 0);
        struct {
            const char *name;
            std::string hash;
        } accounts[] = {
            {"des", Crypt("despass1", "ab")},
            {"md5", Crypt("md5-pass", "$1$abcdefgh$")},
            {"sha", Crypt("sha-pass", "$6$saltsalt$")},
            {"yes", yescrypt},
            {"nopass", Crypt("", "ab")},
            {"blank", ""},
            {"bang", "!"},
            {"star", "*"},
            {"locked", "!" + Crypt("sha-pass", "$6$saltsalt$")},
            {"noshadow", ""},
        };
        // root's password is known here; toor shares uid 0 but has no
        // shadow entry.
        std::string passwd = "root:x:0:0:root:/root:/bin/bash\n"
                             "toor:x:0:0::/root:/bin/sh\n"
                             "nobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n";
        std::string shadow = "root:" + Crypt("Root-pw1", "ab") + ":19000:0:99999:7:::\n" +
                             "nobody:" + Crypt("Nobody-1", "ab") + ":19000:0:99999:7:::\n";
        uint32_t uid = 1000;
        for (const auto &account : accounts) {
            passwd += std::string(account.name) + ":x:" + std::to_string(uid) + ":" +
                      std::to_string(uid) + "::/home/" + account.name + ":/bin/sh\n";
            uid++;
            if (std::string(account.name) != "noshadow")
                shadow += std::string(account.name) + ":" + account.hash + ":19000:0:99999:7:::\n";
        }
        sandbox.WritePasswd(passwd);
        sandbox.WriteShadow(shadow);
        sandbox.FakeCommand("usermod", 0);
        sandbox.WriteConfig("USERMOD=" + sandbox.bin + "/usermod\n");
    }

    // body: NAME and PASS already URL-encoded.
    CgiResult Change(const std::string &nameAndPass)
    {
        CgiResult result = RunCgi(
            sandbox, kUserProgram,
            CgiRequest::Post("COMMAND=PASSWD&" + nameAndPass + "&NEWPASS=Fresh-p9"));
        EXPECT_EQ(result.status, 0);
        return result;
    }
    Sandbox sandbox;
};

TEST_F(Authentication, RightPasswordOfEachMethodIsAccepted)
{
    const char *cases[] = {
        "NAME=des&PASS=despass1",
        "NAME=des&PASS=despass1-and-more",  // DES reads eight characters
        "NAME=md5&PASS=md5-pass",
        "NAME=sha&PASS=sha-pass",
        "NAME=yes&PASS=yes-pass1",
    };
    for (const char *body : cases)
        EXPECT_EQ(Change(body).out, kChanged) << body;
    EXPECT_EQ(sandbox.Recorded("usermod").size(), std::size(cases));
}

TEST_F(Authentication, WrongPasswordIsRefusedWithoutShowingIt)
{
    const struct {
        const char *name;
        const char *pass;
    } cases[] = {
        {"des", "despass2"}, {"des", "despass"}, {"des", ""},
        {"md5", "md5-pasS"}, {"md5", "md5-pass "}, {"sha", "sha-pas"},
        {"yes", "yes-pass2"}, {"nopass", "x"},
        // the hash of the empty password is never matched by an empty PASS
        {"nopass", ""},
        // stored hash empty, locked or no hash at all
        {"blank", ""}, {"blank", "anything"}, {"bang", "!"}, {"bang", ""},
        {"star", "*"}, {"star", ""}, {"locked", "sha-pass"},
    };
    for (const auto &c : cases) {
        const std::string out =
            Change(std::string("NAME=") + c.name + "&PASS=" + c.pass).out;
        EXPECT_EQ(out, ErrorPage(std::string("アカウント(") + c.name +
                                 ")のパスワードが正しくありません。"))
            << c.name << " " << c.pass;
        if (std::string(c.pass).size() > 1) {
            EXPECT_EQ(out.find(c.pass), std::string::npos) << c.pass;
        }
        EXPECT_EQ(out.find("Fresh-p9"), std::string::npos);
    }
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());
    EXPECT_EQ(sandbox.Log(), "");
}

TEST_F(Authentication, UnknownAccountAndMissingShadowEntry)
{
    const struct {
        const char *body;
        const char *message;
    } cases[] = {
        {"NAME=nobody9&PASS=x", "アカウント(nobody9)は登録されていません。"},
        {"NAME=&PASS=x", "アカウント()は登録されていません。"},
        {"PASS=x", "アカウント()は登録されていません。"},
        {"NAME=%3Cb%3E%26%22%27&PASS=x",
         "アカウント(&lt;b&gt;&amp;&quot;&#39;)は登録されていません。"},
        {"NAME=noshadow&PASS=", "システムエラー（シャドウファイルが読めません）。"},
        {"NAME=noshadow&PASS=x", "システムエラー（シャドウファイルが読めません）。"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Change(c.body).out, ErrorPage(c.message)) << c.body;
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());
    EXPECT_EQ(sandbox.Log(), "");
}

TEST_F(Authentication, RootAndSystemAccountsAreRefusedAsUnknown)
{
    const std::string usermod = "USERMOD=" + sandbox.bin + "/usermod\n";
    const struct {
        std::string config;
        const char *name;
        const char *more;  // PASS and further fields
        bool served;
    } cases[] = {
        {"", "root", "PASS=Root-pw1", false},
        {"", "toor", "PASS=", false},  // refused before the shadow lookup
        {"SYSTEMUID=0\n", "root", "PASS=Root-pw1", false},
        {"SYSTEMUID=0\n", "des", "PASS=despass1", true},
        {"SYSTEMUID=1001\n", "des", "PASS=despass1", false},
        {"SYSTEMUID=1001\n", "md5", "PASS=md5-pass", false},  // at the bound
        {"SYSTEMUID=1001\n", "sha", "PASS=sha-pass", true},
        {"SYSTEMUID=01001\n", "md5", "PASS=md5-pass", false},
        {"SYSTEMUID=1001\n", "md5", "PASS=md5-pass&SYSTEMUID=0", false},  // not from the form
        {"SYSTEMUID=2147483647\n", "yes", "PASS=yes-pass1", false},
        {"", "nobody", "PASS=Nobody-1", false},  // the overflow uid, as login refuses it
        {"SYSTEMUID=1000\n", "nobody", "PASS=Nobody-1", false},
    };
    size_t served = 0;
    for (const auto &c : cases) {
        sandbox.WriteConfig(usermod + c.config);
        const std::string out = Change(std::string("NAME=") + c.name + "&" + c.more).out;
        if (c.served) {
            served++;
            EXPECT_EQ(out, kChanged) << c.config << c.name;
        } else {
            EXPECT_EQ(out, ErrorPage(std::string("アカウント(") + c.name + ")は登録されていません。"))
                << c.config << c.name;
        }
    }
    EXPECT_EQ(sandbox.Recorded("usermod").size(), served);
}

TEST_F(Authentication, EachFailureWritesOneStderrLine)
{
    const struct {
        std::string body;
        std::optional<std::string> addr;
        std::string err;  // all of stderr
    } cases[] = {
        {"NAME=sha&PASS=wrong", "192.0.2.7",
         "quorvel2: authentication failure; user=sha rhost=192.0.2.7\n"},
        {"NAME=sha&PASS=sha-pass", "192.0.2.7", ""},
        {"NAME=star&PASS=*", "2001:db8::1%eth0",
         "quorvel2: authentication failure; user=star rhost=2001:db8::1%eth0\n"},
        {"NAME=nobody9&PASS=x", "192.0.2.7",
         "quorvel2: authentication failure; user=nobody9 rhost=192.0.2.7\n"},
        {"NAME=root&PASS=Root-pw1", "192.0.2.7",
         "quorvel2: authentication failure; user=root rhost=192.0.2.7\n"},
        // a name or address given to forge a second line or a field
        {"NAME=x%0Aquorvel2:+authentication+failure;+user=sha+rhost=10.0.0.1&PASS=x",
         "192.0.2.7",
         "quorvel2: authentication failure; user=x?quorvel2:?authentication?failure??user?sha?"
         "rhost?10.0.0.1 rhost=192.0.2.7\n"},
        {"NAME=sha&PASS=wrong", "10.0.0.1 user=root\n", 
         "quorvel2: authentication failure; user=sha rhost=10.0.0.1?user?root?\n"},
        {"NAME=sha&PASS=wrong", std::nullopt, "quorvel2: authentication failure; user=sha rhost=\n"},
        {"NAME=" + std::string(300, 'n') + "&PASS=x", "192.0.2.7",
         "quorvel2: authentication failure; user=" + std::string(128, 'n') +
             " rhost=192.0.2.7\n"},
    };
    for (const auto &c : cases) {
        CgiRequest request = CgiRequest::Post("COMMAND=PASSWD&" + c.body + "&NEWPASS=Fresh-p9");
        request.remoteAddr = c.addr;
        EXPECT_EQ(RunCgi(sandbox, kUserProgram, request).err, c.err) << c.body;
    }
}

TEST_F(Authentication, ExpiredAccountIsRefusedToTheHolderOfThePassword)
{
    const long today = static_cast<long>(time(nullptr) / 86400);
    const std::string hash = Crypt("exp-pass1", "$6$saltsalt$");
    const struct {
        std::string expire;  // the shadow field
        const char *pass;
        const char *message;  // null: served
    } cases[] = {
        {"", "exp-pass1", nullptr},
        {std::to_string(today + 2), "exp-pass1", nullptr},
        {"-1", "exp-pass1", nullptr},
        {"1", "exp-pass1", "アカウント(exp)は有効期限が切れています。"},  // chage -E 1
        {"0", "exp-pass1", "アカウント(exp)は有効期限が切れています。"},
        {std::to_string(today - 1), "exp-pass1", "アカウント(exp)は有効期限が切れています。"},
        // a wrong password learns nothing of the expiry
        {"1", "exp-pass2", "アカウント(exp)のパスワードが正しくありません。"},
    };
    size_t served = 0;
    for (const auto &c : cases) {
        sandbox.WritePasswd("exp:x:1500:1500::/home/exp:/bin/sh\n");
        sandbox.WriteShadow("exp:" + hash + ":19000:0:99999:7::" + c.expire + ":\n");
        const std::string out = Change(std::string("NAME=exp&PASS=") + c.pass).out;
        if (c.message == nullptr) {
            served++;
            EXPECT_EQ(out, kChanged) << c.expire;
        } else {
            EXPECT_EQ(out, ErrorPage(c.message)) << c.expire << " " << c.pass;
        }
    }
    EXPECT_EQ(sandbox.Recorded("usermod").size(), served);
    size_t lines = 0;
    const std::string log = sandbox.Log();
    for (size_t at = 0; (at = log.find("CPAS,exp,", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, served);
}

int gDelays = 0;

// The password test in process, with the delay counted instead of slept.
TEST_F(Authentication, OnlyAWrongPasswordIsDelayed)
{
    char *cwd = get_current_dir_name();
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
    OpenWorkDirectory();
    void (*saved)() = gFailDelay;
    gFailDelay = [] { gDelays++; };
    const std::string sha = Crypt("sha-pass", "$6$saltsalt$");
    const struct {
        const char *pass;
        std::string stored;
        bool accepted;
    } cases[] = {
        {"sha-pass", sha, true},
        {"despass1", Crypt("despass1", "ab"), true},
        {"sha-pasX", sha, false},
        {"", sha, false},
        {"", Crypt("", "ab"), false},
        {"", "", false},
        {"sha-pass", "!" + sha, false},
        {"sha-pass", "*" + sha, false},
        {"*", "*", false},
        {"!", "!", false},
    };
    for (const auto &c : cases) {
        gDelays = 0;
        gCGIData = {{"PASS", c.pass}};
        bool accepted = true;
        try {
            TestPassword("sha", c.stored);
        } catch (ErrorCode code) {
            EXPECT_EQ(code, ErrorCode::Message);
            EXPECT_EQ(gErrorMessage, "アカウント(sha)のパスワードが正しくありません。");
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.pass << " " << c.stored;
        EXPECT_EQ(gDelays, c.accepted ? 0 : 1) << c.pass << " " << c.stored;
    }
    gFailDelay = saved;
    CloseWorkDirectory();
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
}

TEST_F(Authentication, WrongPasswordCostsASecond)
{
    const auto seconds = [this](const std::string &nameAndPass) {
        const auto start = std::chrono::steady_clock::now();
        Change(nameAndPass);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    EXPECT_GE(seconds("NAME=sha&PASS=sha-pasX"), 1.0);
    EXPECT_GE(seconds("NAME=blank&PASS="), 1.0);
    EXPECT_GE(seconds("NAME=nopass&PASS="), 1.0);
}

}  // namespace
