// Whole pages of both programs on one small database, compared byte for
// byte with the pages kept in tests/golden. The database holds what the
// caches and the printers must get right: duplicate names and IDs, the
// five escaped characters, EUC-JP names, empty fields, IDs beyond the
// signed range, a group that the group file lacks, more than ten rows.
//
// After an intended change of a page, QUORVEL_GOLDEN_WRITE=1 rewrites the
// kept pages from the built programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

// zed and Zed differ only in case, and two rows are named adm. ab and dup share UID 1003,
// 4294967294 and 2147483648 exceed INT32_MAX, and e1 to e4 leave the comment, home, shell or all
// three empty. ab's group 4242 has no row in kGroup.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "zed:x:1005:100:Zed:/home/zed:/bin/sh\n"
    "Zed:x:1004:100:Zed &amp; co:/home/Zed:/bin/sh\n"
    "abc:x:1002:100::/home/abc:\n"
    "ab:x:1003:4242:x::/bin/sh\n"
    "toor:x:0:0:second root:/root:/bin/sh\n"
    "太郎:x:1010:1010:山田 太郎:/home/taro:/bin/bash\n"
    "a&b<c>d\"e'f:x:1011:1011:G&<>\"':/h&<>\"':/s&<>\"'\n"
    "nobody:x:4294967294:4294967294:n:/nonexistent:/bin/false\n"
    "big:x:2147483648:100:big:/home/big:/bin/sh\n"
    "adm:x:3:4:adm:/var/adm:/bin/sh\n"
    "u500:x:500:100:u500:/home/u500:/bin/sh\n"
    "u501:x:501:100:u501:/home/u501:/bin/sh\n"
    "adm:x:1020:100:second adm:/var/adm2:/bin/sh\n"
    "long:x:1021:100:a full name that is longer than the short-string size:"
    "/home/a/rather/long/path/for/a/home/directory:/usr/local/bin/a-long-shell\n"
    "dup:x:1003:100:shares the uid of ab:/home/dup:/bin/sh\n"
    "e1:x:1030:100::/home/e1:/bin/sh\n"
    "e2:x:1031:100:e2::/bin/sh\n"
    "e3:x:1032:100:e3:/home/e3:\n"
    "e4:x:1033:100:::\n"
    "g9:x:9:9:nine:/home/g9:/bin/sh\n"
    "g10:x:10:10:ten:/home/g10:/bin/sh\n"
    "x1:x:1040:100:x1:/home/x1:/bin/sh\n";

// Group 100 appears twice, as users and users2. The names include the five escaped characters and
// an EUC-JP name.
const char kGroup[] =
    "root:x:0:\n"
    "daemon:x:1:\n"
    "adm:x:4:\n"
    "nine:x:9:\n"
    "ten:x:10:\n"
    "users:x:100:a,b\n"
    "staff:x:50:\n"
    "users2:x:100:\n"
    "taro:x:1010:\n"
    "g&<>\"':x:1011:\n"
    "nogroup:x:4294967294:\n"
    "Zgroup:x:2000:\n"
    "agroup:x:2001:\n"
    "グループ:x:2002:\n"
    "hundred:x:1000:\n";

// SYSTEMUID 500 and SYSTEMGID 9 put u500 and group 9 exactly on the boundary, with u501 and group
// 10 one past it. SHELL4 is empty and SHELL3 holds characters that must be escaped.
const char kConfig[] =
    "SYSTEMUID=500\n"
    "SYSTEMGID=9\n"
    "DEF_DIR=/home/\n"
    "SHELL1=/bin/sh\n"
    "SHELL2=/bin/bash\n"
    "SHELL3=/bin/<tcsh>\n"
    "SHELL4=\n"
    "SHELL5=/bin/zsh\n";

std::string GoldenPath(const std::string &name)
{
    // Kept pages are files named after the page, with .html, under the directory compiled in as
    // QUORVEL_GOLDEN_DIR.
    return std::string(QUORVEL_GOLDEN_DIR) + "/" + name + ".html";
}

void CheckPage(const std::string &name, const std::string &sort, const std::string &program,
               const CgiRequest &request)
{
    // Every page gets a fresh sandbox with the same three files; only SORT varies, appended to the
    // config when nonempty.
    Sandbox sandbox;
    sandbox.WritePasswd(kPasswd);
    sandbox.WriteGroup(kGroup);
    sandbox.WriteConfig(std::string(kConfig) + (sort.empty() ? "" : "SORT=" + sort + "\n"));
    CgiResult result = RunCgi(sandbox, program, request);
    EXPECT_EQ(result.status, 0) << name;
    // In write mode the output replaces the kept page and nothing is compared, so only the exit
    // status is checked on such a run.
    if (getenv("QUORVEL_GOLDEN_WRITE") != nullptr) {
        WriteFile(GoldenPath(name), result.out);
        return;
    }
    // Stops this page, reporting its name, when no kept page exists for it.
    ASSERT_TRUE(PathExists(GoldenPath(name))) << name;
    EXPECT_EQ(result.out, ReadFile(GoldenPath(name))) << name;
}

TEST(GoldenPages, StaffListsInEachOrder)
{
    struct Order {
        const char *suffix;
        const char *sort;
    } orders[] = {{"", ""}, {"-by-name", "SORT_BY_NAME"}, {"-by-uid", "SORT_BY_UID"}};
    struct List {
        const char *name;
        const char *query;
    } lists[] = {{"user-view", "COMMAND=VIEW"},
                 {"user-modify", "COMMAND=MOD"},
                 {"user-delete", "COMMAND=DEL"}};
    // Three orders times three list commands give nine pages. The unsorted order keeps the bare
    // name, so one command yields, for example, user-view, user-view-by-name and user-view-by-uid.
    for (const Order &order : orders)
        for (const List &list : lists)
            CheckPage(std::string(list.name) + order.suffix, order.sort, kStaffProgram,
                      CgiRequest::Get(list.query));
}

TEST(GoldenPages, StaffGroupPagesAndForms)
{
    struct Case {
        const char *name;
        // The modify-form rows cover a name needing both form encoding and HTML escaping, a name
        // with two passwd rows (adm), and a name with none.
        CgiRequest request;
    } cases[] = {
        {"group-view", CgiRequest::Get("COMMAND=GVIEW")},
        {"group-delete", CgiRequest::Get("COMMAND=GDEL")},
        {"group-add-form", CgiRequest::Get("COMMAND=GADD")},
        {"user-add-form", CgiRequest::Get("COMMAND=ADD")},
        {"user-modify-form", CgiRequest::Post("COMMAND=WILLBEMOD&NAME=" +
                                              FormEncode("a&b<c>d\"e'f"))},
        {"user-modify-form-duplicate", CgiRequest::Post("COMMAND=WILLBEMOD&NAME=adm")},
        {"user-modify-form-missing", CgiRequest::Post("COMMAND=WILLBEMOD&NAME=ghost")},
        {"start-page-post", CgiRequest::Post("COMMAND=DEFAULT")},
    };
    for (const Case &c : cases)
        CheckPage(c.name, "", kStaffProgram, c.request);
}

TEST(GoldenPages, SelfServiceStartPage)
{
    // An empty GET query is read as COMMAND=DEFAULT, so this is the user program's default page.
    CheckPage("self-service-start", "", kUserProgram, CgiRequest::Get(""));
}

}  // namespace
