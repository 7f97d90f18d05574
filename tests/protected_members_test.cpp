// Members of the system's groups are protected like the system's own
// accounts: listed without a control, their change form refused, and
// the server refuses their change and deletion before any command runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "taro:x:1001:1001:Taro:/home/taro:/bin/sh\n"
    "plain:x:1002:1002:Plain:/home/plain:/bin/sh\n";

// taro's one way into a group at or below SYSTEMGID=999, as a case.
struct Membership {
    const char *what;
    std::string group, gshadow;  // the group and gshadow files
    std::string passwd;          // kPasswd when empty
};

const Membership kMemberships[] = {
    {"member of sudo in group", "root:x:0:\nsudo:x:27:plain2,taro\ntaro:x:1001:\nplain:x:1002:\n",
     "root:*::\nsudo:*::plain2,taro\ntaro:!::\nplain:!::\n", ""},
    {"member of shadow in gshadow only", "root:x:0:\nshadow:x:42:\ntaro:x:1001:\nplain:x:1002:\n",
     "root:*::\nshadow:*::taro\ntaro:!::\nplain:!::\n", ""},
    {"administrator of disk in gshadow", "root:x:0:\ndisk:x:6:\ntaro:x:1001:\nplain:x:1002:\n",
     "root:*::\ndisk:*:taro:\ntaro:!::\nplain:!::\n", ""},
    {"primary group users", "root:x:0:\nusers:x:100:\ntaro:x:1001:\nplain:x:1002:\n",
     "root:*::\nusers:*::\ntaro:!::\nplain:!::\n",
     "root:x:0:0:root:/root:/bin/bash\ntaro:x:1001:100:Taro:/home/taro:/bin/sh\n"
     "plain:x:1002:1002:Plain:/home/plain:/bin/sh\n"},
};

// The values of the list page's controls, in row order.
std::vector<std::string> Controls(const std::string &page, const std::string &type)
{
    const std::string head = "<INPUT TYPE=\"" + type + "\" NAME=\"NAME\" VALUE=\"";
    std::vector<std::string> values;
    for (size_t at = page.find(head); at != std::string::npos; at = page.find(head, at + 1)) {
        const size_t start = at + head.size();
        values.push_back(page.substr(start, page.find('"', start) - start));
    }
    return values;
}

const std::string kRefusedChange = "ユーザー(taro)は変更が禁止されているユーザーです。";
const std::string kRefusedRow =
    "<TR BGCOLOR=\"#FFFFFF\"><TD>taro</TD><TD>削除が禁止されているユーザーです</TD></TR>\n";

TEST(ProtectedMembers, ListedWithoutControlAndRefusedByTheServer)
{
    for (const Membership &m : kMemberships) {
        SCOPED_TRACE(m.what);
        Sandbox sandbox;
        sandbox.WritePasswd(m.passwd.empty() ? kPasswd : m.passwd);
        sandbox.WriteGroup(m.group);
        sandbox.WriteGshadow(m.gshadow);
        sandbox.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\nDEF_DIR=/home\n"
                            "USERMOD=" + sandbox.FakeCommand("usermod", 0) + "\n"
                            "USERDEL=" + sandbox.FakeCommand("userdel", 0) + "\n");
        auto get = [&](const std::string &query) {
            return RunCgi(sandbox, kStaffProgram, CgiRequest::Get(query)).out;
        };
        auto post = [&](const std::string &body) {
            return RunCgi(sandbox, kStaffProgram, CgiRequest::Post(body)).out;
        };
        // Listed, but only plain carries a control.
        const std::string modify = get("COMMAND=MOD");
        EXPECT_NE(modify.find("<TD>taro</TD>"), std::string::npos);
        EXPECT_EQ(Controls(modify, "RADIO"), std::vector<std::string>{"plain"});
        EXPECT_EQ(Controls(get("COMMAND=DEL"), "CHECKBOX"), std::vector<std::string>{"plain"});
        // The change form, the change and the deletion of taro are refused.
        EXPECT_NE(post("COMMAND=WILLBEMOD&NAME=taro").find(kRefusedChange), std::string::npos);
        EXPECT_NE(post("COMMAND=TOBEMOD&NAME=taro&CHKPASS=on&PASS=abc123").find(kRefusedChange),
                  std::string::npos);
        EXPECT_NE(post("COMMAND=WILLBEDEL&NAME=taro").find(kRefusedRow), std::string::npos);
        EXPECT_TRUE(sandbox.Recorded("usermod").empty());
        EXPECT_TRUE(sandbox.Recorded("userdel").empty());
        EXPECT_EQ(sandbox.Log(), "");
        // plain is served all the way.
        EXPECT_NE(post("COMMAND=WILLBEMOD&NAME=plain").find("VALUE=\"TOBEMOD\""),
                  std::string::npos);
        post("COMMAND=TOBEMOD&NAME=plain&CHKSHELL=on&SHELL=/bin/sh");
        post("COMMAND=WILLBEDEL&NAME=plain");
        EXPECT_EQ(sandbox.Recorded("usermod"),
                  (std::vector<std::vector<std::string>>{{"-s", "/bin/sh", "plain"}}));
        EXPECT_EQ(sandbox.Recorded("userdel"),
                  (std::vector<std::vector<std::string>>{{"-r", "plain"}}));
    }
}

// A group above SYSTEMGID that lists an account protects nothing, and
// with SYSTEMGID below users (100) its members are served.
TEST(ProtectedMembers, GroupsAboveTheBoundProtectNothing)
{
    Sandbox sandbox;
    sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                        "taro:x:1001:100:Taro:/home/taro:/bin/sh\n");
    sandbox.WriteGroup("root:x:0:\nusers:x:100:taro\ndevs:x:1500:taro\n");
    sandbox.WriteGshadow("root:*::\nusers:*:taro:taro\ndevs:!:taro:taro\n");
    sandbox.WriteConfig("SYSTEMUID=999\nSYSTEMGID=99\n");
    const std::string page = RunCgi(sandbox, kStaffProgram, CgiRequest::Get("COMMAND=DEL")).out;
    EXPECT_EQ(Controls(page, "CHECKBOX"), std::vector<std::string>{"taro"});
}

// A gshadow that exists but can't be read leaves no account offered.
TEST(ProtectedMembers, UnreadableGshadowOffersNobody)
{
    Sandbox sandbox;
    sandbox.WritePasswd(kPasswd);
    sandbox.WriteGroup("root:x:0:\ntaro:x:1001:\nplain:x:1002:\n");
    ASSERT_EQ(unlink((sandbox.etc + "/gshadow").c_str()), 0);
    ASSERT_EQ(mkdir((sandbox.etc + "/gshadow").c_str(), 0700), 0);
    sandbox.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\n");
    const std::string page = RunCgi(sandbox, kStaffProgram, CgiRequest::Get("COMMAND=MOD")).out;
    EXPECT_NE(page.find("<TD>plain</TD>"), std::string::npos);
    EXPECT_EQ(Controls(page, "RADIO"), std::vector<std::string>{});
}

}  // namespace
