// Authentication of the account holder against the sandbox's passwd and
// shadow, through the password change with a fake usermod.
#include <crypt.h>
#include <gtest/gtest.h>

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
        std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
        std::string shadow = "root:*:19000:0:99999:7:::\n";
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
            CgiRequest::Post("COMMAND=PASSWD&" + nameAndPass + "&NEWPASS=Fresh-pw9"));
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
        EXPECT_EQ(out.find("Fresh-pw9"), std::string::npos);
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

}  // namespace
