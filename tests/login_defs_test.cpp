// The crypt setting of new passwords, read from login.defs files.
#include <crypt.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

// libcrypt's default method and cost, "$y$j9T$" here.
std::string DefaultHead()
{
    // With a null prefix, a zero count and null random bytes, crypt_gensalt_rn picks libcrypt's
    // default method, its default cost and a random salt of its own, and writes the setting into
    // this buffer.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const std::string made = crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting);
    // Cutting after the last '$' drops the random salt and keeps the method and cost, so the
    // result can be compared with a case's head without knowing the salt.
    return made.substr(0, made.rfind('$') + 1);
}

// True only for a non-empty string made wholly of the 64 characters crypt uses in salts; an empty
// salt fails, so a setting that stops right after its head is caught.
bool IsSalt(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                   "abcdefghijklmnopqrstuvwxyz") == std::string::npos;
}

// For each case the file is written or removed, and SaltSettingFrom reads it; the setting must
// start with head, then carry a rounds count within [low, high] followed by '$' when low > 0, and
// end in a valid salt.
TEST(LoginDefs, SettingFollowsTheFile)
{
    // Computed once from the running libcrypt, so cases that fall back to the default are compared
    // with what this machine actually picks rather than with a fixed string.
    const std::string byDefault = DefaultHead();
    const struct {
        const char *what;
        const char *text;  // null: no file
        std::string head;  // the setting less its salt, or less "N$SALT" when low > 0
        long low, high;    // the range of the rounds
    } cases[] = {
        {"SHA512", "ENCRYPT_METHOD SHA512\n", "$6$", 0, 0},
        {"SHA256", "ENCRYPT_METHOD SHA256\n", "$5$", 0, 0},
        {"yescrypt, no cost", "ENCRYPT_METHOD YESCRYPT\n", "$y$j9T$", 0, 0},
        {"yescrypt cost 7", "ENCRYPT_METHOD YESCRYPT\nYESCRYPT_COST_FACTOR 7\n", "$y$jBT$", 0, 0},
        {"yescrypt cost 0 raised to 1", "ENCRYPT_METHOD YESCRYPT\nYESCRYPT_COST_FACTOR 0\n",
         "$y$j75$", 0, 0},
        {"yescrypt cost 12 lowered to 11",
         "ENCRYPT_METHOD YESCRYPT\nYESCRYPT_COST_FACTOR 12\n", "$y$jFT$", 0, 0},
        {"yescrypt cost not a number", "ENCRYPT_METHOD YESCRYPT\nYESCRYPT_COST_FACTOR x\n",
         "$y$j9T$", 0, 0},
        {"MD5", "ENCRYPT_METHOD MD5\n", "$1$", 0, 0},
        {"DES", "ENCRYPT_METHOD DES\n", "", 0, 0},
        {"rounds between min and max",
         "ENCRYPT_METHOD SHA512\nSHA_CRYPT_MIN_ROUNDS 2000\nSHA_CRYPT_MAX_ROUNDS 3000\n",
         "$6$rounds=", 2000, 3000},
        {"SHA256 rounds", "ENCRYPT_METHOD SHA256\nSHA_CRYPT_MAX_ROUNDS 6000\n", "$5$rounds=",
         6000, 6000},
        {"min alone", "ENCRYPT_METHOD SHA512\nSHA_CRYPT_MIN_ROUNDS 20000\n", "$6$rounds=",
         20000, 20000},
        {"max alone", "ENCRYPT_METHOD SHA512\nSHA_CRYPT_MAX_ROUNDS 30000\n", "$6$rounds=",
         30000, 30000},
        {"min above max: the higher",
         "ENCRYPT_METHOD SHA512\nSHA_CRYPT_MIN_ROUNDS 40000\nSHA_CRYPT_MAX_ROUNDS 20000\n",
         "$6$rounds=", 40000, 40000},
        {"rounds 999 raised", "ENCRYPT_METHOD SHA512\nSHA_CRYPT_MIN_ROUNDS 999\n",
         "$6$rounds=", 1000, 1000},
        {"rounds 0 raised", "ENCRYPT_METHOD SHA512\nSHA_CRYPT_MAX_ROUNDS 0\n", "$6$rounds=",
         1000, 1000},
        {"rounds 5000 are libcrypt's own", "ENCRYPT_METHOD SHA512\nSHA_CRYPT_MIN_ROUNDS 5000\n",
         "$6$", 0, 0},
        {"rounds 10^10 lowered", "ENCRYPT_METHOD SHA512\nSHA_CRYPT_MAX_ROUNDS 10000000000\n",
         "$6$rounds=", 999999999, 999999999},
        {"octal and hex rounds",
         "ENCRYPT_METHOD SHA512\nSHA_CRYPT_MIN_ROUNDS 010000\nSHA_CRYPT_MAX_ROUNDS 0x2000\n",
         "$6$rounds=", 4096, 8192},
        {"bad and negative rounds unset",
         "ENCRYPT_METHOD SHA512\nSHA_CRYPT_MIN_ROUNDS 12abc\nSHA_CRYPT_MAX_ROUNDS -5\n", "$6$",
         0, 0},
        {"the last line of a key counts",
         "ENCRYPT_METHOD MD5\nENCRYPT_METHOD SHA256\nSHA_CRYPT_MIN_ROUNDS 2000\n"
         "SHA_CRYPT_MIN_ROUNDS 2500\n",
         "$5$rounds=", 2500, 2500},
        {"a key without a value is skipped", "ENCRYPT_METHOD SHA256\nENCRYPT_METHOD\n", "$5$", 0,
         0},
        {"comments, blanks, quotes and CR",
         "# ENCRYPT_METHOD MD5\n\n  \tENCRYPT_METHOD\t\"SHA256\"  \r\n", "$5$", 0, 0},
        {"a comment after the value is part of it", "ENCRYPT_METHOD MD5 # old\n", byDefault, 0,
         0},
        {"lowercase", "ENCRYPT_METHOD sha512\n", byDefault, 0, 0},
        {"bcrypt", "ENCRYPT_METHOD BCRYPT\n", byDefault, 0, 0},
        {"nonsense", "ENCRYPT_METHOD SHA-512x\n", byDefault, 0, 0},
        {"KEY=VALUE is no line of this file", "ENCRYPT_METHOD=MD5\n", byDefault, 0, 0},
        {"no ENCRYPT_METHOD, MD5_CRYPT_ENAB ignored", "MD5_CRYPT_ENAB yes\nUMASK 022\n",
         byDefault, 0, 0},
        {"no file", nullptr, byDefault, 0, 0},
    };
    Sandbox sandbox;
    const std::string path = sandbox.root + "/login.defs";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Unlinking in the null case keeps the "no file" case from reading the text of the case
        // before it; a failed unlink of an absent file is ignored.
        if (c.text)
            WriteFile(path, c.text);
        else
            unlink(path.c_str());
        const char *made = SaltSettingFrom(path.c_str());
        ASSERT_NE(made, nullptr);
        const std::string setting = made;
        // rfind with a start of 0 only looks for head at position 0, which makes it a starts-with
        // test; an empty head, as for DES, matches any setting.
        ASSERT_EQ(setting.rfind(c.head, 0), 0u) << setting;
        std::string salt = setting.substr(c.head.size());
        // For "$6$rounds=2500$abc…" the text left is "2500$abc…": strtol reads 2500 in base 10,
        // end stops at '$', and the salt is what follows it. The octal and hex file values 010000
        // and 0x2000 must come out here as decimal 4096 and 8192.
        if (c.low > 0) {
            char *end = nullptr;
            long rounds = strtol(salt.c_str(), &end, 10);
            EXPECT_TRUE(rounds >= c.low && rounds <= c.high) << setting;
            ASSERT_EQ(*end, '$') << setting;
            salt = end + 1;
        }
        EXPECT_TRUE(IsSalt(salt)) << setting;
        // A DES setting has no '$' at all, so with an empty head the whole setting is the salt,
        // and it must be exactly two characters.
        if (c.head.empty()) {
            EXPECT_EQ(salt.size(), 2u);
        }
    }
}

// Two reads of the same unchanged file must give different settings, so the salt comes from fresh
// randomness on each call and not from the file's contents.
TEST(LoginDefs, EachSettingHasItsOwnSalt)
{
    Sandbox sandbox;
    const std::string path = sandbox.root + "/login.defs";
    WriteFile(path, "ENCRYPT_METHOD SHA512\n");
    const std::string first = SaltSettingFrom(path.c_str());
    EXPECT_NE(SaltSettingFrom(path.c_str()), first);
}

}  // namespace
