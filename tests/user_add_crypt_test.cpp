// A password that crypt cannot hash: code 113, and no command runs.
#include <crypt.h>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"
#include "staff.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

// What crypt_r yields for the test: null, a failure text, or the real hash.
static const char *gCryptResult = "";

extern "C" char *crypt_r(const char *phrase, const char *setting, struct crypt_data *data)
{
    if (gCryptResult == nullptr)
        return nullptr;
    if (gCryptResult[0] != '\0') {
        strcpy(data->output, gCryptResult);
        return data->output;
    }
    using CryptR = char *(*)(const char *, const char *, struct crypt_data *);
    // This definition replaces the library's, which may not be linked in.
    static void *library = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    static CryptR real =
        library ? reinterpret_cast<CryptR>(dlsym(library, "crypt_r")) : nullptr;
    return real ? real(phrase, setting, data) : nullptr;
}

namespace {

TEST(UserAddCrypt, FailedHashRunsNothing)
{
    const struct {
        const char *what;
        const char *result;
    } cases[] = {
        {"no hash", nullptr},
        {"failure text *0", "*0"},
        {"failure text *1", "*1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        char *cwd = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
        OpenWorkDirectory();
        gCGIData.clear();
        gCGIData["COMMAND"] = "WILLBEADD";
        gCGIData["NAME"] = "hanako";
        gCGIData["PASS"] = "abc123";
        gCGIData["USERADD"] = sandbox.FakeCommand("useradd", 0);
        gCryptResult = c.result;
        try {
            AddUser();
            ADD_FAILURE() << "AddUser returned";
        } catch (ErrorCode code) {
            EXPECT_EQ(code, ErrorCode::UserAddFailed);
        }
        WriteHeldPage();
        gCryptResult = "";
        EXPECT_TRUE(sandbox.Recorded("useradd").empty());
        EXPECT_EQ(sandbox.Log(), "");
        CloseWorkDirectory();
        EXPECT_EQ(chdir(cwd), 0);
        free(cwd);
    }
}

TEST(UserAddCrypt, RealHashStillWorksThroughTheStub)
{
    // Guards the stub itself: with it passing through, AddUser hashes.
    EXPECT_EQ(HashNewPassword("abc123").size(), 13u);
    gCryptResult = nullptr;
    EXPECT_EQ(HashNewPassword("abc123"), "");
    gCryptResult = "";
}

}  // namespace
