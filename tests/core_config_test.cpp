// Configuration reader: line rules and the trust checks of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gCGIData.clear();
        path = sandbox.www + "/cfg_file.cfg";
    }
    std::map<std::string, std::string> Read(const std::string &text)
    {
        WriteFile(path, text, 0644);
        gCGIData.clear();
        EXPECT_TRUE(ReadConfigFile(path.c_str()));
        return gCGIData;
    }
    ErrorCode Refusal()
    {
        try {
            ReadConfigFile(path.c_str());
        } catch (ErrorCode code) {
            return code;
        }
        return ErrorCode::DumpDone;  // stands for "no refusal"
    }
    Sandbox sandbox;
    std::string path;
};

using Pairs = std::map<std::string, std::string>;

TEST_F(ConfigFile, LineRules)
{
    const struct {
        const char *text;
        Pairs expected;
    } cases[] = {
        {"SORT=SORT_BY_NAME\n", {{"SORT", "SORT_BY_NAME"}}},
        {"SORT = SORT_BY_NAME\n", {{"SORT ", " SORT_BY_NAME"}}},
        {"OPTION=-m -k /etc/skel\nA=b=c\n", {{"OPTION", "-m -k /etc/skel"}, {"A", "b=c"}}},
        {"USERADD=/a\nUSERADD=/b\n", {{"USERADD", "/b"}}},
        {"# comment\n #x=1\n\nK=v", {{" #x", "1"}, {"K", "v"}}},
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"A=1\rhidden\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"noequals\nA=1\n", {{"A", "1"}}},
        {"=empty key\n", {{"", "empty key"}}},
        {"", {}},
        {"\n\n", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Read(c.text), c.expected) << c.text;
}

TEST_F(ConfigFile, LongLinesAreReadWhole)
{
    std::string value(5000, 'v');
    std::string longKey(4100, 'k');
    Pairs got = Read("A=" + value + "\n" + longKey + "=x\nB=2\n");
    EXPECT_EQ(got["A"], value);
    EXPECT_EQ(got[longKey], "x");
    EXPECT_EQ(got["B"], "2");
    EXPECT_EQ(got.size(), 3u);
}

TEST_F(ConfigFile, LaterLinesReplaceRequestValues)
{
    gCGIData["COMMAND"] = "DEL";
    WriteFile(path, "COMMAND=VIEW\n", 0644);
    ReadConfigFile(path.c_str());
    EXPECT_EQ(gCGIData["COMMAND"], "VIEW");
}

TEST_F(ConfigFile, MissingFileIsNoError)
{
    EXPECT_FALSE(ReadConfigFile((sandbox.www + "/absent.cfg").c_str()));
    EXPECT_TRUE(gCGIData.empty());
}

TEST_F(ConfigFile, UntrustedFilesAreRefused)
{
    WriteFile(path, "USERADD=/tmp/evil\n", 0664);
    EXPECT_EQ(Refusal(), ErrorCode::Message);
    WriteFile(path, "USERADD=/tmp/evil\n", 0646);
    EXPECT_EQ(Refusal(), ErrorCode::Message);

    WriteFile(path, "USERADD=/tmp/evil\n", 0644);
    ASSERT_EQ(chown(path.c_str(), 1234, 0), 0);
    EXPECT_EQ(Refusal(), ErrorCode::Message);
    EXPECT_FALSE(gErrorMessage.empty());
    EXPECT_FALSE(HasCGIValue("USERADD"));

    std::string target = sandbox.root + "/elsewhere.cfg";
    WriteFile(target, "USERADD=/tmp/evil\n", 0644);
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(Refusal(), ErrorCode::Message);
    EXPECT_FALSE(HasCGIValue("USERADD"));

    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(Refusal(), ErrorCode::Message);
}

TEST_F(ConfigFile, ReadOnlyForOwnerIsTrusted)
{
    WriteFile(path, "A=1\n", 0600);
    EXPECT_EQ(Refusal(), ErrorCode::DumpDone);
    EXPECT_EQ(GetCGIValue("A"), "1");
}

} // namespace
