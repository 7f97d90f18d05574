// Configuration reader: line rules and the trust checks of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"

// Defined outside the anonymous namespace, with external linkage, as tests/core_driver.cpp and
// tests/core_page_test.cpp also define the same pair for their own programs.
const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

class ConfigFile : public ::testing::Test {
  protected:
    // Each test gets a fresh fixture and so a fresh Sandbox, so the file at this path never
    // carries over between tests.
    void SetUp() override { path = sandbox.www + "/cfg_file.cfg"; }
    std::map<std::string, std::string> Read(const std::string &text)
    {
        // Mode 0644 is one the trust checks accept; UntrustedFilesAreRefused shows 0664 and 0646
        // refused, so every reading case starts from a file that passes them.
        WriteFile(path, text, 0644);
        std::map<std::string, std::string> settings;
        // A refusal here fails the test and the empty map is returned, so the comparison that
        // follows fails too.
        EXPECT_NO_THROW(settings = ReadConfigFile(path.c_str())) << text;
        return settings;
    }
    // The message of a refusal, or "" when the file was taken.
    std::string Refusal()
    {
        // Cleared first so that a message left by an earlier case can't be returned for a refusal
        // that set none.
        gErrorMessage.clear();
        try {
            ReadConfigFile(path.c_str());
        } catch (ErrorCode code) {
            // Any other code fails this check but still returns whatever message is set.
            EXPECT_EQ(code, ErrorCode::Message);
            return gErrorMessage;
        }
        return "";
    }
    std::string Refusal(const std::string &text)
    {
        WriteFile(path, text, 0644);
        return Refusal();
    }
    Sandbox sandbox;
    std::string path;
};

using Pairs = std::map<std::string, std::string>;

TEST_F(ConfigFile, LineRules)
{
    // The cases show the last duplicate key winning, CR LF endings, a bare CR ending the value and
    // dropping the rest of that line ("hidden"), an empty value, and a last line without a
    // newline.
    const struct {
        const char *text;
        Pairs expected;
    } cases[] = {
        {"SORT=SORT_BY_NAME\n", {{"SORT", "SORT_BY_NAME"}}},
        {"OPTION=-m -k /etc/skel\nDEF_DIR=b=c\n",
         {{"OPTION", "-m -k /etc/skel"}, {"DEF_DIR", "b=c"}}},
        {"USERADD=/a\nUSERADD=/b\n", {{"USERADD", "/b"}}},
        {"# comment\n#x=1\n\nDOMAIN=v", {{"DOMAIN", "v"}}},
        {"SHELL1=1\r\nSHELL2=2\r\n", {{"SHELL1", "1"}, {"SHELL2", "2"}}},
        {"SHELL1=1\rhidden\nSHELL2=2", {{"SHELL1", "1"}, {"SHELL2", "2"}}},
        {"SORT=\nSYSTEMUID=999\nSYSTEMGID=0\n",
         {{"SORT", ""}, {"SYSTEMUID", "999"}, {"SYSTEMGID", "0"}}},
        {"", {}},
        {"\n\n", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Read(c.text), c.expected) << c.text;
}

// A line the reader can't take would leave a key unset, and an unset
// bound protects nothing: the file is refused, naming the line.
TEST_F(ConfigFile, LinesItCannotTakeAreRefusedByNumber)
{
    const struct {
        const char *text;
        const char *line;
    } cases[] = {
        {"SORT=SORT_BY_UID\nSYSTEMUID =999\n", "2"},
        {"SYSTEMUID:999\n", "1"},
        {"systemuid=999\n", "1"},
        {"# ok\n\nFOO=1\n", "3"},
        {"COMMAND=VIEW\n", "1"},
        {" #x=1\n", "1"},
        {"=empty key\n", "1"},
        {"noequals\n", "1"},
        {"SYSTEMUID=999\nSYSTEMGID 999\n", "2"},
    };
    for (const auto &c : cases) {
        const std::string message = Refusal(c.text);
        // Only the file name, not its full path, appears in the message, followed by the line
        // number.
        EXPECT_NE(message.find(std::string("(cfg_file.cfg)の") + c.line + "行目"),
                  std::string::npos)
            << c.text << " -> " << message;
    }
}

TEST_F(ConfigFile, LongLinesAreReadWhole)
{
    // A 5000-byte value is kept in one piece, while a 4100-byte key is refused.
    std::string value(5000, 'v');
    Pairs got = Read("DEF_DIR=" + value + "\nSORT=2\n");
    EXPECT_EQ(got["DEF_DIR"], value);
    EXPECT_EQ(got["SORT"], "2");
    EXPECT_EQ(got.size(), 2u);
    EXPECT_NE(Refusal(std::string(4100, 'k') + "=x\n"), "");
}

TEST_F(ConfigFile, MissingFileIsRefused)
{
    path = sandbox.www + "/absent.cfg";
    EXPECT_EQ(Refusal(), "設定ファイル(cfg_file.cfg)がありません。設定ファイルなしでは動きません。");
}

TEST_F(ConfigFile, UntrustedFilesAreRefused)
{
    // Mode 0664 (group can write) and 0646 (others can write) are both refused with the same
    // content.
    WriteFile(path, "USERADD=/tmp/evil\n", 0664);
    EXPECT_NE(Refusal(), "");
    WriteFile(path, "USERADD=/tmp/evil\n", 0646);
    EXPECT_NE(Refusal(), "");

    WriteFile(path, "USERADD=/tmp/evil\n", 0644);
    // Changing the owner to uid 1234 needs privilege, and the ASSERT stops the test when it fails.
    // A 0644 file that root doesn't own is still refused.
    ASSERT_EQ(chown(path.c_str(), 1234, 0), 0);
    EXPECT_NE(Refusal(), "");

    std::string target = sandbox.root + "/elsewhere.cfg";
    WriteFile(target, "USERADD=/tmp/evil\n", 0644);
    unlink(path.c_str());
    // A symlink is refused even though its target is a 0644 file.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_NE(Refusal(), "");

    unlink(path.c_str());
    // A directory in place of the file is refused as well.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    EXPECT_NE(Refusal(), "");
}

TEST_F(ConfigFile, ReadOnlyForOwnerIsTrusted)
{
    // Mode 0600 passes, so read access for the group and for others isn't required.
    WriteFile(path, "SORT=1\n", 0600);
    EXPECT_EQ(ReadConfigFile(path.c_str()), (Pairs{{"SORT", "1"}}));
}

} // namespace
