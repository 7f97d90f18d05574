// Authentication of the account holder against the sandbox's passwd and
// shadow, through the password change with a fake usermod.
#include <chrono>
#include <crypt.h>
#include <gtest/gtest.h>
#include <optional>

#include "harness.h"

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
                             "toor:x:0:0::/root:/bin/sh\n";
        std::string shadow = "root:" + Crypt("Root-pw1", "ab") + ":19000:0:99999:7:::\n";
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
        "NAME=nopass&PASS=",
        "NAME=nopass",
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
        {"SYSTEMUID=\n", "root", "PASS=Root-pw1", false},
        {"SYSTEMUID=\n", "des", "PASS=despass1", true},
        {"SYSTEMUID=1001\n", "des", "PASS=despass1", false},
        {"SYSTEMUID=1001\n", "md5", "PASS=md5-pass", false},  // at the bound
        {"SYSTEMUID=1001\n", "sha", "PASS=sha-pass", true},
        {"SYSTEMUID=1001abc\n", "md5", "PASS=md5-pass", false},
        {"SYSTEMUID=1001\n", "md5", "PASS=md5-pass&SYSTEMUID=0", false},  // not from the form
        {"SYSTEMUID=-1\n", "yes", "PASS=yes-pass1", false},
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

TEST_F(Authentication, OnlyAWrongPasswordIsSlow)
{
    const auto seconds = [this](const std::string &nameAndPass) {
        const auto start = std::chrono::steady_clock::now();
        Change(nameAndPass);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    EXPECT_GE(seconds("NAME=sha&PASS=sha-pasX"), 1.0);
    EXPECT_GE(seconds("NAME=blank&PASS="), 1.0);
    EXPECT_LT(seconds("NAME=sha&PASS=sha-pass"), 0.5);
    // Refused as unknown, and as quickly as an unknown name.
    EXPECT_LT(seconds("NAME=root&PASS=wrong"), 0.5);
    EXPECT_LT(seconds("NAME=nobody9&PASS=x"), 0.5);
}

}  // namespace
