// A password that crypt cannot hash, or no setting to hash it with:
// code 113, and no command runs.
#include <crypt.h>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"
#include "machine_hash.h"
#include "staff.h"

// Same version text and script name that the form test uses, so text printed by the linked staff
// code matches the pages the other tests expect.
const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

// What crypt_r yields for the test: null, a failure text, or the real hash.
static const char *gCryptResult = "";

// gCryptResult picks one of three modes. Null returns null. A non-empty text is copied into
// data->output and returned as if crypt had produced it. The empty default forwards the call to
// libcrypt's own crypt_r.
extern "C" char *crypt_r(const char *phrase, const char *setting, struct crypt_data *data)
{
    if (gCryptResult == nullptr)
        return nullptr;
    if (gCryptResult[0] != '\0') {
        // The text is copied into the caller's crypt_data buffer and that buffer is returned,
        // which is where a real crypt_r result lives.
        strcpy(data->output, gCryptResult);
        return data->output;
    }
    using CryptR = char *(*)(const char *, const char *, struct crypt_data *);
    // This definition replaces the library's, which may not be linked in.
    static void *library = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    // Because these are static, libcrypt is opened and searched only once per process. If either
    // step fails, the stub returns null, which the caller sees as a failed hash.
    static CryptR real =
        library ? reinterpret_cast<CryptR>(dlsym(library, "crypt_r")) : nullptr;
    return real ? real(phrase, setting, data) : nullptr;
}

// Whether crypt_gensalt_rn fails as libcrypt does (null, "*0" written).
static bool gFailSetting = false;

// With gFailSetting set, this writes "*0" into output and returns null. Otherwise it forwards to
// libcrypt's crypt_gensalt_rn, which is loaded once in the same way as in crypt_r.
extern "C" char *crypt_gensalt_rn(const char *prefix, unsigned long count, const char *rbytes,
                                  int nrbytes, char *output, int size)
{
    if (gFailSetting) {
        strcpy(output, "*0");
        return nullptr;
    }
    using GenSalt = char *(*)(const char *, unsigned long, const char *, int, char *, int);
    static void *library = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    static GenSalt real =
        library ? reinterpret_cast<GenSalt>(dlsym(library, "crypt_gensalt_rn")) : nullptr;
    return real ? real(prefix, count, rbytes, nrbytes, output, size) : nullptr;
}

namespace {

TEST(UserAddCrypt, FailedHashRunsNothing)
{
    const struct {
        const char *what;
        const char *result;
        bool failSetting;
    } cases[] = {
        {"no hash", nullptr, false},
        {"failure text *0", "*0", false},
        {"failure text *1", "*1", false},
        {"no setting", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh sandbox and runs from its web directory. The old working
        // directory is saved so that the next case and test start where this one did.
        Sandbox sandbox;
        char *cwd = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
        OpenWorkDirectory();
        gCGIData.clear();
        gCGIData["COMMAND"] = "WILLBEADD";
        gCGIData["NAME"] = "hanako";
        gCGIData["PASS"] = "abc123";
        gCGIData["USERADD"] = sandbox.FakeCommand("useradd", 0);
        // Set just before AddUser and reset right after it, so the expectations below, and every
        // later case and test, see real hashing again.
        gCryptResult = c.result;
        gFailSetting = c.failSetting;
        try {
            AddUser();
            ADD_FAILURE() << "AddUser returned";
        } catch (ErrorCode code) {
            EXPECT_EQ(code, ErrorCode::UserAddFailed);
        }
        gCryptResult = "";
        gFailSetting = false;
        EXPECT_TRUE(sandbox.Recorded("useradd").empty());
        EXPECT_EQ(sandbox.Log(), "");
        CloseWorkDirectory();
        EXPECT_EQ(chdir(cwd), 0);
        free(cwd);
    }
}

// The first call goes through both stubs to libcrypt. The next two calls show that a null hash and
// a failed setting each make HashNewPassword return an empty text.
TEST(UserAddCrypt, RealHashStillWorksThroughTheStub)
{
    // Guards the stub itself: with it passing through, AddUser hashes.
    EXPECT_TRUE(IsMachineHash("abc123", HashNewPassword("abc123")));
    gCryptResult = nullptr;
    EXPECT_EQ(HashNewPassword("abc123"), "");
    gCryptResult = "";
    gFailSetting = true;
    EXPECT_EQ(HashNewPassword("abc123"), "");
    gFailSetting = false;
}

}  // namespace
