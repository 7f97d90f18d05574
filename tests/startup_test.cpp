// The start-up checklist as a caller meets it: no configuration, a line
// the reader can't take, a file-size limit, a reader gone, a foreign TZ.
#include <ctime>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

const std::string kStaff = "quorvel ver.1.5 staff version ";
const std::string kUser = "quorvel ver.1.5 user version ";

std::string MessagePage(const std::string &version, const std::string &message,
                        const std::string &cgi)
{
    return PageHeader(version) + message + "<BR>\n" + BackLink(cgi) + PageFooter();
}

std::set<std::string> Entries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        struct dirent *entry = readdir(d);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        // The programs themselves, placed there to run.
        if (name[0] != '.' && name != "quorvel" && name != "quorvel2")
            names.insert(name);
    }
    if (d != nullptr)
        closedir(d);
    return names;
}

struct Program {
    const char *path, *version, *cgi, *name;
    const char *request;  // a change that writes a log line when served
};

const Program kPrograms[] = {
    {kStaffProgram, "quorvel ver.1.5 staff version ", "quorvel.cgi", "quorvel",
     "COMMAND=GP_WILLBEADD&GNAME=devs&GID=1500"},
    {kUserProgram, "quorvel ver.1.5 user version ", "quorvel2.cgi", "quorvel2",
     "COMMAND=FORWARD&NAME=alice&PASS=Alice-pw1&SELECT=RESET"},
};

void PrintTo(const Program &program, std::ostream *out)
{
    *out << program.name;
}

// alice with a password, a groupadd that records its calls.
class StartUp : public ::testing::TestWithParam<Program> {
  protected:
    void SetUp() override
    {
        const std::string home = sandbox.root + "/home/alice";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), 4243, 4243), 0);
        sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                            "alice:x:4243:4243:Alice:" + home + ":/bin/sh\n");
        sandbox.WriteGroup("root:x:0:\nalice:x:4243:\n");
        sandbox.WriteShadow("root:*:19000:0:99999:7:::\nalice:" +
                            Crypt("Alice-pw1", "$6$saltsalt$") + ":19000:0:99999:7:::\n");
        config = "GROUPADD=" + sandbox.FakeCommand("groupadd", 0) + "\nSYSTEMGID=999\n";
        sandbox.WriteConfig(config);
    }
    CgiResult Run(CgiRequest request)
    {
        CgiResult result = RunCgi(sandbox, GetParam().path, request);
        EXPECT_EQ(result.status, 0);
        return result;
    }
    std::string Refusal(const std::string &message)
    {
        return MessagePage(GetParam().version, message, GetParam().cgi);
    }
    std::string Prefix(const std::string &check)
    {
        return std::string(GetParam().name) + ": start-up check failed: " + check + ": ";
    }
    Sandbox sandbox;
    std::string config;
};

TEST_P(StartUp, NoConfigurationServesNothingAndWritesNothing)
{
    ASSERT_EQ(unlink((sandbox.www + "/cfg_file.cfg").c_str()), 0);
    for (const char *method : {"POST", "GET"}) {
        CgiRequest request = CgiRequest::Post(GetParam().request);
        if (std::string(method) == "GET")
            request = CgiRequest::Get(GetParam().request);
        const CgiResult result = Run(request);
        EXPECT_EQ(result.out, Refusal("設定ファイル(cfg_file.cfg)がありません。"
                                      "設定ファイルなしでは動きません。"));
        EXPECT_EQ(result.err.rfind(Prefix("configuration") + "cfg_file.cfg is missing\n", 0),
                  0u)
            << result.err;
        EXPECT_TRUE(Entries(sandbox.www).empty());
        EXPECT_TRUE(sandbox.Recorded("groupadd").empty());
    }
    // The same directory with its configuration serves.
    sandbox.WriteConfig(config);
    CgiResult served = Run(CgiRequest::Post(GetParam().request));
    EXPECT_EQ(served.err, "");
    EXPECT_NE(sandbox.Log(), "");
}

TEST_P(StartUp, LineTheReaderCannotTakeIsNamed)
{
    for (const char *line : {"SYSTEMUID =999", "SYSTEMUID:999", "systemuid=999", "FOO=1"}) {
        sandbox.WriteConfig("# bounds\n\n" + config + line + "\n");
        const CgiResult result = Run(CgiRequest::Post(GetParam().request));
        EXPECT_EQ(result.out,
                  Refusal("設定ファイル(cfg_file.cfg)の5行目は「キー=値」の形で、"
                          "決められたキーだけを書いてください。"))
            << line;
        EXPECT_EQ(result.err, Prefix("configuration") + "line 5: not KEY=VALUE with a known key\n");
        EXPECT_TRUE(sandbox.Recorded("groupadd").empty()) << line;
        EXPECT_EQ(sandbox.Log(), "") << line;
    }
}

TEST_P(StartUp, UntrustedDirectoryIsReported)
{
    ASSERT_EQ(chmod(sandbox.www.c_str(), 0775), 0);
    const CgiResult result = Run(CgiRequest::Post(GetParam().request));
    EXPECT_EQ(result.out, Refusal("作業ディレクトリはrootの所有で、所有者だけが書き込める"
                                  "ようにしてください。"));
    EXPECT_EQ(result.err, Prefix("working directory") + "writable by group or others\n");
    ASSERT_EQ(chmod(sandbox.www.c_str(), 0755), 0);
}

// A soft limit is lifted; a hard one that can't be is refused before
// anything changes. Without the lift, SIGXFSZ killed the process between
// the change and its line.
TEST_P(StartUp, FileSizeLimitLiftedOrRefused)
{
    CgiRequest soft = CgiRequest::Post(GetParam().request);
    soft.fileSizeSoftLimit = 1;
    const CgiResult served = Run(soft);
    EXPECT_NE(sandbox.Log(), "");
    EXPECT_EQ(served.err, "");

    unlink((sandbox.www + "/quorvel.log").c_str());
    // As an unprivileged caller, who can't raise a hard limit; room for
    // the line on stderr, a file here.
    CgiRequest hard = CgiRequest::Post(GetParam().request);
    hard.fileSizeLimit = 4096;
    hard.runAsUid = 65534;
    const CgiResult refused = Run(hard);
    EXPECT_EQ(refused.out, Refusal("ファイルの大きさの制限を外すことができません。"
                                   "制限なしで起動してください。"));
    EXPECT_EQ(refused.err.rfind(Prefix("file-size limit") + "cannot be lifted: ", 0), 0u)
        << refused.err;
    EXPECT_EQ(sandbox.Log(), "");
    EXPECT_EQ(sandbox.Recorded("groupadd").size(), GetParam().path == kStaffProgram ? 1u : 0u);
}

// The page can't reach a client that went away; the change is made, so
// its line is written.
TEST_P(StartUp, ReaderGoneStillLogsTheChange)
{
    CgiRequest request = CgiRequest::Post(GetParam().request);
    request.stdoutReaderGone = true;
    Run(request);
    EXPECT_EQ(sandbox.Log().rfind(GetParam().path == kStaffProgram ? "GADD,devs,192.0.2.1,"
                                                                   : "FORD,alice,192.0.2.1,",
                                  0),
              0u)
        << sandbox.Log();
}

TEST_P(StartUp, LogClockIsTheMachines)
{
    unsetenv("TZ");
    tzset();
    gClock = [] { return time(nullptr); };
    const std::string before = FormatCurrentTime();
    CgiRequest request = CgiRequest::Post(GetParam().request);
    request.env["TZ"] = "XYZ+11";
    Run(request);
    const std::string after = FormatCurrentTime();
    const std::string log = sandbox.Log();
    ASSERT_GE(log.size(), 17u);
    const std::string stamp = log.substr(log.size() - 17, 16);
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " " << before;
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, StartUp, ::testing::ValuesIn(kPrograms),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
