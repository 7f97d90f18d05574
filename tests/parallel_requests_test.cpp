// Requests at the same time: staff changes in turn, whole forwarding
// files, and guesses at one account that wait for each other.
#include <algorithm>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"
#include "staff.h"
#include "user.h"

// The busy refusals are also tried in-process, with the waits shortened.
const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

// Headers built from these match the pages printed by the staff program and by the user program
// respectively.
const std::string kStaff = "quorvel ver.1.5 staff version ";
const std::string kUser = "quorvel ver.1.5 user version ";

std::string StaffMessage(const std::string &html)
{
    return PageHeader(kStaff) + html + "<BR>\n" + BackLink("quorvel.cgi") + PageFooter();
}
// The same page shape for the user program, with its link back to quorvel2.cgi.
std::string UserMessage(const std::string &html)
{
    return PageHeader(kUser) + html + "<BR>\n" + BackLink("quorvel2.cgi") + PageFooter();
}

const std::string kStaffBusy = StaffMessage(
    "ほかの変更を処理しているため、受け付けられませんでした。何も変更していません。"
    "しばらく待ってから、もう一度操作してください。");

std::string AccountBusy(const std::string &name)
{
    return UserMessage("アカウント(" + name +
                       ")へのほかの要求を処理しているため、パスワードを確かめられませんでした。"
                       "しばらく待ってから、もう一度操作してください。");
}
std::string WrongPassword(const std::string &name)
{
    return UserMessage("アカウント(" + name + ")のパスワードが正しくありません。");
}

// Seconds on a monotonic clock, so start and end times from different forked workers can be
// compared and are not moved by changes to the wall clock.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One request's result together with when it began and ended, as measured inside its worker
// process.
struct Timed {
    CgiResult result;
    double start = 0, end = 0;  // steady clock, seconds
};

// Runs every request in a process of its own, all let go at once (each
// after its delay in seconds), and waits for all of them.
std::vector<Timed> RunTogether(const Sandbox &sandbox, const std::string &program,
                               const std::vector<CgiRequest> &requests,
                               const std::vector<double> &delays = {})
{
    // Workers share no memory with the parent, so each one writes its result to together/<i>; a
    // failed mkdir, as when the directory is left from an earlier call, is ignored.
    const std::string dir = sandbox.root + "/together";
    mkdir(dir.c_str(), 0755);
    // A gate: every worker blocks reading this pipe until all write ends are closed, and then they
    // all start at once.
    int gate[2];
    if (pipe(gate) != 0)
        return {};
    std::vector<pid_t> workers;
    for (size_t i = 0; i < requests.size(); i++) {
        // Capturing i by reference works because each child gets its own copy of the parent's
        // memory at the moment it is forked.
        workers.push_back(ForkChild([&] {
            // Each child must close its own copy of the write end; otherwise its read would never
            // see end-of-file and the gate would never open.
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) > 0) {
            }
            close(gate[0]);
            // A request with no entry in delays starts with no delay; a delay of 0.5 becomes
            // 500000 microseconds.
            if (i < delays.size())
                usleep(static_cast<useconds_t>(delays[i] * 1e6));
            Timed timed;
            timed.start = Now();
            timed.result = RunCgi(sandbox, program, requests[i]);
            timed.end = Now();
            std::ostringstream text;
            // Seventeen significant digits carry the doubles through the text file with enough
            // precision for the timing checks.
            text.precision(17);
            // A header line holding the two times, the status and the two sizes, then the raw
            // output and error bytes, so the parent can read them back exactly even when they
            // contain newlines.
            text << timed.start << " " << timed.end << " " << timed.result.status << " "
                 << timed.result.out.size() << " " << timed.result.err.size() << "\n"
                 << timed.result.out << timed.result.err;
            WriteFile(dir + "/" + std::to_string(i), text.str());
        }));
    }
    // The parent closes both ends only after every worker is forked; closing sooner would let the
    // first workers start before the rest exist.
    close(gate[0]);
    close(gate[1]);  // lets them go
    for (size_t i = 0; i < workers.size(); i++) {
        const int status = WaitChild(workers[i]);
        EXPECT_TRUE(ChildPassed(status)) << "request " << i << ": " << DescribeStatus(status);
    }
    std::vector<Timed> all;
    for (size_t i = 0; i < requests.size(); i++) {
        std::istringstream in(ReadFile(dir + "/" + std::to_string(i)));
        Timed timed;
        size_t outSize = 0, errSize = 0;
        in >> timed.start >> timed.end >> timed.result.status >> outSize >> errSize;
        // Skips the newline ending the header line, so the reads below start at the first byte of
        // the output.
        in.get();
        timed.result.out.resize(outSize);
        in.read(timed.result.out.data(), static_cast<std::streamsize>(outSize));
        timed.result.err.resize(errSize);
        in.read(timed.result.err.data(), static_cast<std::streamsize>(errSize));
        all.push_back(timed);
        // Each result file is removed once read, so a later call in the same test cannot pick up a
        // stale result.
        unlink((dir + "/" + std::to_string(i)).c_str());
    }
    return all;
}

// Counts occurrences that do not overlap: the search resumes just past each match, so
// Count("aaaa", "aa") is 2.
size_t Count(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size())
        n++;
    return n;
}

// The names of an account file, one per line, in order.
std::vector<std::string> Names(const std::string &path)
{
    std::vector<std::string> names;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);)
        names.push_back(line.substr(0, line.find(':')));
    // Sorted, so files whose entries are in different orders compare equal as long as they hold
    // the same names, duplicates included.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- staff changes in turn ---------------------------------------------

// useradd -P makes a home at the prefix followed by the recorded path:
// a link makes that the recorded path itself.
void LinkPrefixToItself(const Sandbox &sandbox)
{
    // For a root of /tmp/s this makes /tmp/s/tmp and puts a link /tmp/s/tmp/s pointing to /tmp/s,
    // so a home made at the prefix plus /tmp/s/home/x lands in /tmp/s/home/x.
    const std::string link = sandbox.root + sandbox.root;
    ASSERT_EQ(system(("mkdir -p '" + link.substr(0, link.rfind('/')) + "'").c_str()), 0);
    ASSERT_EQ(symlink(sandbox.root.c_str(), link.c_str()), 0);
}

// Five rounds of eight simultaneous adds of one name: exactly one add must report success, the
// others must fail or find the name taken, and passwd, the log and the owner of the home must all
// agree on one account.
TEST(StaffTurns, ParallelAddsOfOneNameMakeOneAccount)
{
    Sandbox sandbox;
    LinkPrefixToItself(sandbox);
    const std::string base = sandbox.root + "/home/";
    sandbox.WriteConfig("OPTION=-m\nDEF_DIR=" + base + "\nUSERADD=" +
                        sandbox.WrapCommand("useradd") + "\n");
    for (int round = 0; round < 5; round++) {
        const std::string name = "dup" + std::to_string(round);
        std::vector<CgiRequest> requests(
            8, CgiRequest::Post("COMMAND=WILLBEADD&NAME=" + name + "&DIR=" + FormEncode(base)));
        size_t added = 0;
        for (const Timed &run : RunTogether(sandbox, kStaffProgram, requests)) {
            EXPECT_EQ(run.result.status, 0);
            const std::string &out = run.result.out;
            if (out.find("ユーザー登録しました。") != std::string::npos)
                added++;
            else
                EXPECT_TRUE(out.find("ユーザーの登録に失敗しました。") != std::string::npos ||
                            out.find("はすでに登録されています。") != std::string::npos)
                    << out;
        }
        EXPECT_EQ(added, 1u) << name;
        EXPECT_EQ(Count(sandbox.Log(), "ADD," + name + ","), 1u) << name;
        const std::vector<std::string> names = Names(sandbox.etc + "/passwd");
        ASSERT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        const std::string passwd = ReadFile(sandbox.etc + "/passwd");
        const size_t at = passwd.find("\n" + name + ":x:");
        ASSERT_NE(at, std::string::npos);
        // at is the '\n' before the name, so skipping name.size() + 4 characters passes '\n', the
        // name and ":x:"; stoul then reads the uid and stops at the next ':'. For "\ndup0:x:1002:"
        // it gives 1002.
        const uid_t uid = static_cast<uid_t>(std::stoul(passwd.substr(at + name.size() + 4)));
        struct stat st = {};
        ASSERT_EQ(stat((sandbox.root + "/home/" + name).c_str(), &st), 0) << name;
        // The home must belong to the uid of the one account that won, not to a request that lost.
        EXPECT_EQ(st.st_uid, uid) << name;
    }
}

// A command that records when a second one runs while it does.
std::string OverlapRecorder(const Sandbox &sandbox, const std::string &name)
{
    const std::string path = sandbox.bin + "/" + name;
    WriteFile(path,
              "#!/bin/sh\n"
              "r='" + sandbox.root + "'\n"
              "echo " + name + " >> \"$r/runs\"\n"
              "if ! mkdir \"$r/running\" 2>/dev/null; then echo " + name +
                  " >> \"$r/overlaps\"; exit 0; fi\n"
              "sleep 0.2\n"
              "rmdir \"$r/running\"\n",
              0755);
    return path;
}

// Four users and two groups to change and delete, with every account command replaced by its own
// overlap recorder.
void FillStaffSandbox(const Sandbox &sandbox)
{
    sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                        "u1:x:1001:1001::/home/u1:/bin/sh\nu2:x:1002:1002::/home/u2:/bin/sh\n"
                        "u3:x:1003:1003::/home/u3:/bin/sh\nu4:x:1004:1004::/home/u4:/bin/sh\n");
    sandbox.WriteGroup("root:x:0:\ng1:x:2001:\ng2:x:2002:\n");
    sandbox.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\n"
                        "USERADD=" + OverlapRecorder(sandbox, "useradd") + "\n" +
                        "USERMOD=" + OverlapRecorder(sandbox, "usermod") + "\n" +
                        "USERDEL=" + OverlapRecorder(sandbox, "userdel") + "\n" +
                        "GROUPADD=" + OverlapRecorder(sandbox, "groupadd") + "\n" +
                        "GROUPDEL=" + OverlapRecorder(sandbox, "groupdel") + "\n");
}

// One request of each staff change, twice.
const char *const kEveryChange[] = {
    "COMMAND=WILLBEADD&NAME=n1",      "COMMAND=WILLBEADD&NAME=n2",
    "COMMAND=TOBEMOD&NAME=u1&CHKGCOS=1&GCOS=x", "COMMAND=TOBEMOD&NAME=u2&CHKGCOS=1&GCOS=y",
    "COMMAND=WILLBEDEL&NAME=u3",      "COMMAND=WILLBEDEL&NAME=u4",
    "COMMAND=GP_WILLBEADD&GNAME=h1",  "COMMAND=GP_WILLBEADD&GNAME=h2",
    "COMMAND=GP_WILLBEDEL&GNAME=g1",  "COMMAND=GP_WILLBEDEL&GNAME=g2",
};

// All ten changes start together; each page must show its result table directly after the header,
// runs must count ten commands, overlaps must stay empty, and the log must hold ten lines.
TEST(StaffTurns, NoTwoAccountCommandsRunAtOnce)
{
    Sandbox sandbox;
    FillStaffSandbox(sandbox);
    std::vector<CgiRequest> requests;
    for (const char *body : kEveryChange)
        requests.push_back(CgiRequest::Post(body));
    for (const Timed &run : RunTogether(sandbox, kStaffProgram, requests))
        EXPECT_EQ(run.result.out.find("<TABLE BORDER"), PageHeader(kStaff).size())
            << run.result.out;
    EXPECT_EQ(Count(ReadFile(sandbox.root + "/runs"), "\n"), std::size(kEveryChange));
    EXPECT_EQ(ReadFile(sandbox.root + "/overlaps"), "");
    EXPECT_EQ(Count(sandbox.Log(), "\n"), std::size(kEveryChange));
}

TEST(StaffTurns, ChangesWaitForATurnHeldAWhile)
{
    Sandbox sandbox;
    FillStaffSandbox(sandbox);
    // Another process holds the turn for a second, well within the wait.
    const std::string held = sandbox.root + "/held";
    // The holder keeps an exclusive flock on the staff lock file for about a second; the lock goes
    // away when the child exits and its descriptor is closed.
    const pid_t holder = ForkChild([&] {
        int fd = open((sandbox.www + "/staff_turn.lck").c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        WriteFile(held, "");
        sleep(1);
    });
    // A minute at most: a hang, not a pace.
    for (int tries = 0; tries < 6000 && !PathExists(held) && !PollChild(holder); tries++)
        usleep(10000);
    ASSERT_TRUE(PathExists(held)) << "the holder never held the turn";
    // Pages that run no command don't wait.
    EXPECT_NE(RunCgi(sandbox, kStaffProgram, CgiRequest::Get("COMMAND=VIEW")).out.find("u1"),
              std::string::npos);
    std::vector<CgiRequest> requests;
    for (const char *body : kEveryChange)
        requests.push_back(CgiRequest::Post(body));
    // These start while the turn is still held, so every change has to wait for it and then still
    // succeed.
    const std::vector<Timed> runs = RunTogether(sandbox, kStaffProgram, requests);
    const int status = WaitChild(holder);
    ASSERT_TRUE(ChildPassed(status)) << DescribeStatus(status);
    for (size_t i = 0; i < std::size(kEveryChange); i++)
        EXPECT_EQ(runs[i].result.out.find("<TABLE BORDER"), PageHeader(kStaff).size())
            << kEveryChange[i] << runs[i].result.out;
    EXPECT_EQ(Count(ReadFile(sandbox.root + "/runs"), "\n"), std::size(kEveryChange));
    EXPECT_EQ(ReadFile(sandbox.root + "/overlaps"), "");
    // Nobody else may open it any more, nor hold its lock.
    struct stat st = {};
    ASSERT_EQ(stat((sandbox.www + "/staff_turn.lck").c_str(), &st), 0);
    // The holder created the file asking for 0644, yet after the changes its mode must be 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// In-process, with the wait cut to a second: each change refused while
// another holds the turn runs no command and writes no line.
TEST(StaffTurns, ChangeThatCannotGetItsTurnIsRefusedAndChangesNothing)
{
    Sandbox sandbox;
    FillStaffSandbox(sandbox);
    // get_current_dir_name allocates the string; it is freed only after changing back at the end
    // of the test.
    char *cwd = get_current_dir_name();
    ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
    OpenWorkDirectory();
    // A lock of another open file: flock keeps it from this one's too.
    int held = open((sandbox.www + "/staff_turn.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                    0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The turn wait is cut to one second so each refusal comes quickly; the old value is put back
    // before the test ends.
    const unsigned saved = gStaffTurnSeconds;
    gStaffTurnSeconds = 1;
    const struct {
        const char *command;
        std::function<void()> run;
    } changes[] = {
        {"WILLBEADD", AddUser},
        {"TOBEMOD", ModifyUser},
        {"WILLBEDEL", [] { DeleteUsers("COMMAND=WILLBEDEL&NAME=u3"); }},
        {"GP_WILLBEADD", AddGroup},
        {"GP_WILLBEDEL", [] { DeleteGroups("COMMAND=GP_WILLBEDEL&GNAME=g1"); }},
    };
    for (const auto &change : changes) {
        // One map serves every operation: it holds both NAME and GNAME, plus the GCOS fields that
        // a modification needs.
        gCGIData = {{"COMMAND", change.command}, {"NAME", "u1"},   {"GNAME", "h1"},
                    {"CHKGCOS", "1"},            {"GCOS", "x"},     {"SYSTEMUID", "999"},
                    {"SYSTEMGID", "999"},        {"REMOTE_ADDR", "192.0.2.1"}};
        // All five command paths point at the useradd recorder written by FillStaffSandbox; since
        // none of them may run, its runs file must never appear.
        gCGIData["USERADD"] = gCGIData["USERMOD"] = gCGIData["USERDEL"] =
            gCGIData["GROUPADD"] = gCGIData["GROUPDEL"] = sandbox.bin + "/useradd";
        std::string message;
        const std::string page = CaptureStdout([&] {
            try {
                change.run();
            } catch (ErrorCode code) {
                EXPECT_EQ(code, ErrorCode::Message);
                message = gErrorMessage;
            }
        });
        EXPECT_EQ(page, "") << change.command;
        EXPECT_EQ(message, "ほかの変更を処理しているため、受け付けられませんでした。"
                           "何も変更していません。しばらく待ってから、もう一度操作してください。")
            << change.command;
    }
    gStaffTurnSeconds = saved;
    close(held);
    CloseWorkDirectory();
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
    // No runs file and an empty log together show that the refused changes ran no command and
    // wrote no line.
    EXPECT_FALSE(PathExists(sandbox.root + "/runs"));
    EXPECT_EQ(sandbox.Log(), "");
}

// Three deletions of one account at once: exactly one may report the deletion and log it, and only
// root may remain.
TEST(StaffTurns, ParallelDeletionsOfOneNameDeleteItOnce)
{
    Sandbox sandbox;
    sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\nvictim:x:1001:1001::/home/victim:/bin/sh\n");
    sandbox.WriteGroup("root:x:0:\nvictim:x:1001:\n");
    sandbox.WriteShadow("root:*:19000:0:99999:7:::\nvictim:*:19000:0:99999:7:::\n");
    sandbox.WriteGshadow("root:*::\nvictim:!::\n");
    sandbox.WriteConfig("SYSTEMUID=999\nUSERDEL=" + sandbox.WrapCommand("userdel") + "\n");
    std::vector<CgiRequest> requests(3, CgiRequest::Post("COMMAND=WILLBEDEL&NAME=victim"));
    size_t deleted = 0;
    for (const Timed &run : RunTogether(sandbox, kStaffProgram, requests)) {
        // The other requests reach the account only after it is gone and get one of the two other
        // rows checked below.
        deleted += Count(run.result.out, "<TD>victim</TD><TD>削除しました。</TD>");
        // The others find it gone under the turn.
        EXPECT_TRUE(run.result.out.find("<TD>削除しました。</TD>") != std::string::npos ||
                    run.result.out.find("<TD>削除が禁止されているユーザーです</TD>") !=
                        std::string::npos)
            << run.result.out;
    }
    EXPECT_EQ(deleted, 1u);
    EXPECT_EQ(Count(sandbox.Log(), "DEL,victim,"), 1u);
    EXPECT_EQ(Names(sandbox.etc + "/passwd"), std::vector<std::string>{"root"});
}

// Each of six accounts gets a modification and a deletion at once. A modification may lose the
// race, so only the deletions are counted exactly, and the log must hold one line for each change
// or deletion that reported success.
TEST(StaffTurns, ParallelChangesAndDeletionsKeepTheAccountFilesWhole)
{
    Sandbox sandbox;
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n", group = "root:x:0:\n";
    std::string shadow = "root:*:19000:0:99999:7:::\n", gshadow = "root:*::\n";
    std::vector<CgiRequest> requests;
    for (int i = 1; i <= 6; i++) {
        const std::string name = "p" + std::to_string(i), id = std::to_string(1000 + i);
        passwd += name + ":x:" + id + ":" + id + "::/home/" + name + ":/bin/sh\n";
        group += name + ":x:" + id + ":\n";
        shadow += name + ":*:19000:0:99999:7:::\n";
        gshadow += name + ":!::\n";
        requests.push_back(CgiRequest::Post("COMMAND=TOBEMOD&NAME=" + name +
                                            "&CHKGCOS=1&GCOS=changed"));
        requests.push_back(CgiRequest::Post("COMMAND=WILLBEDEL&NAME=" + name));
    }
    sandbox.WritePasswd(passwd);
    sandbox.WriteGroup(group);
    sandbox.WriteShadow(shadow);
    sandbox.WriteGshadow(gshadow);
    sandbox.WriteConfig("SYSTEMUID=999\nUSERMOD=" + sandbox.WrapCommand("usermod") +
                        "\nUSERDEL=" + sandbox.WrapCommand("userdel") + "\n");
    size_t changed = 0, deleted = 0;
    for (const Timed &run : RunTogether(sandbox, kStaffProgram, requests)) {
        changed += Count(run.result.out, "ユーザー情報を変更しました。");
        deleted += Count(run.result.out, "<TD>削除しました。</TD>");
    }
    EXPECT_EQ(deleted, 6u);
    // passwd must list the same names as shadow, and group the same as gshadow, so no interleaved
    // rewrite dropped or brought back an entry in just one file.
    EXPECT_EQ(Names(sandbox.etc + "/passwd"), Names(sandbox.etc + "/shadow"));
    EXPECT_EQ(Names(sandbox.etc + "/group"), Names(sandbox.etc + "/gshadow"));
    EXPECT_EQ(Names(sandbox.etc + "/passwd"), std::vector<std::string>{"root"});
    const std::string log = sandbox.Log();
    EXPECT_EQ(Count(log, "MOD,"), changed);
    EXPECT_EQ(Count(log, "DEL,"), deleted);
    EXPECT_EQ(Count(log, "\n"), changed + deleted);
}

// ---- whole forwarding files ---------------------------------------------

TEST(ForwardingTogether, FileIsAlwaysOneWholeContent)
{
    Sandbox sandbox;
    // Matches the uid and gid that passwd gives fwd below, so the home and .forward belong to that
    // account.
    const uid_t uid = 4343;
    const std::string home = sandbox.root + "/home/fwd";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
    sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\nfwd:x:4343:4343::" + home +
                        ":/bin/sh\n");
    sandbox.WriteGroup("root:x:0:\nfwd:x:4343:\n");
    // A quick hash: 400 requests test it.
    sandbox.WriteShadow("fwd:" + Crypt("Fwd-pass1", "ab") + ":19000:0:99999:7:::\n");
    const std::string contents[] = {"short@x.org", "a-longer-address@example.org"};
    // 200 pairs, ten of them at a time, while a reader keeps reading
    // the file and records whatever else it finds there.
    std::vector<CgiRequest> batch;
    // Ten requests for each of the two contents make a batch of 20; 20 rounds of it give the 400
    // FORD lines counted at the end.
    for (int i = 0; i < 10; i++)
        for (const std::string &email : contents)
            batch.push_back(CgiRequest::Post(
                "COMMAND=FORWARD&NAME=fwd&PASS=Fwd-pass1&SELECT=SET&EMAIL=" + FormEncode(email)));
    WriteFile(home + "/.forward", contents[0]);
    ASSERT_EQ(chown((home + "/.forward").c_str(), uid, uid), 0);
    const std::string stop = sandbox.root + "/stop", torn = sandbox.root + "/torn";
    // The reader reads until the stop file appears, keeping up to about 200 characters of anything
    // that is neither whole content, such as an empty or partial file, and it counts its reads.
    const pid_t reader = ForkChild([&] {
        std::string found;
        size_t reads = 0;
        while (!PathExists(stop)) {
            const std::string now = ReadFile(home + "/.forward");
            reads++;
            if (now != contents[0] && now != contents[1] && found.size() < 200)
                found += "[" + now + "]";
        }
        WriteFile(torn, found + "\n" + std::to_string(reads));
    });
    for (int round = 0; round < 20; round++) {
        for (const Timed &run : RunTogether(sandbox, kUserProgram, batch))
            EXPECT_NE(run.result.out.find("にメールの転送先を設定しました。"), std::string::npos)
                << round << ": " << run.result.out << run.result.err;
        const std::string now = ReadFile(home + "/.forward");
        // Between batches the file must hold one of the two whole contents, never a mix of the
        // two.
        EXPECT_TRUE(now == contents[0] || now == contents[1]) << round << ": " << now;
    }
    WriteFile(stop, "");
    const int status = WaitChild(reader);
    ASSERT_TRUE(ChildPassed(status)) << DescribeStatus(status);
    const std::string found = ReadFile(torn);
    EXPECT_EQ(found.substr(0, found.find('\n')), "");
    // More than 1000 reads shows the reader really did race the writers instead of finishing
    // early.
    EXPECT_GT(std::stoul(found.substr(found.find('\n') + 1)), 1000u);  // the reader ran
    EXPECT_EQ(Count(sandbox.Log(), "FORD,fwd,"), 400u);
    // Nothing is left beside it.
    struct stat st = {};
    ASSERT_EQ(stat(home.c_str(), &st), 0);
    // A directory's link count is 2 plus its number of subdirectories, so 2 means none was left;
    // the listing then rules out any leftover file.
    EXPECT_EQ(st.st_nlink, 2u);
    const std::string listing = sandbox.root + "/listing";
    ASSERT_EQ(system(("ls -A '" + home + "' > '" + listing + "'").c_str()), 0);
    EXPECT_EQ(ReadFile(listing), ".forward\n");
}

// ---- guesses at one account ---------------------------------------------

class Guesses : public ::testing::Test {
  protected:
    // Two accounts with known passwords, hashed with the same "$6$" setting, and a fake usermod
    // that exits 0, so a password change that passes the check succeeds.
    void SetUp() override
    {
        sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                            "target:x:1500:1500::/home/target:/bin/sh\n"
                            "other:x:1501:1501::/home/other:/bin/sh\n");
        sandbox.WriteShadow("target:" + Crypt("Target-1", "$6$saltsalt$") +
                            ":19000:0:99999:7:::\n"
                            "other:" + Crypt("Other-p1", "$6$saltsalt$") +
                            ":19000:0:99999:7:::\n");
        sandbox.WriteConfig("USERMOD=" + sandbox.FakeCommand("usermod", 0) + "\n");
    }
    // A request to change name's password from pass to Fresh-p9.
    static CgiRequest Change(const std::string &name, const std::string &pass)
    {
        return CgiRequest::Post("COMMAND=PASSWD&NAME=" + name + "&PASS=" + pass +
                                "&NEWPASS=Fresh-p9");
    }
    Sandbox sandbox;
};

const std::string kChanged = UserMessage("パスワードを変更しました");

TEST_F(Guesses, ParallelGuessesAtOneAccountGoOneAtATime)
{
    std::vector<CgiRequest> requests;
    std::vector<double> delays;
    // Twenty wrong guesses at target start together; request 20 is other's right password, sent
    // half a second later.
    for (int i = 0; i < 20; i++) {
        requests.push_back(Change("target", "guess" + std::to_string(i)));
        delays.push_back(0);
    }
    // Another account's holder, a moment after the guessing began.
    requests.push_back(Change("other", "Other-p1"));
    delays.push_back(0.5);
    const std::vector<Timed> runs = RunTogether(sandbox, kUserProgram, requests, delays);

    const std::string line = "quorvel2: authentication failure; user=target rhost=192.0.2.1\n";
    const std::string busyLine =
        "quorvel2: account busy, password not tried; user=target rhost=192.0.2.1\n";
    // first tracks the earliest start among the target requests and last the latest end;
    // lastTested is the end of the latest guess that was actually checked.
    double first = runs[0].start, lastTested = 0, last = 0;
    size_t tested = 0;
    for (size_t i = 0; i < 20; i++) {
        const Timed &run = runs[i];
        first = std::min(first, run.start);
        last = std::max(last, run.end);
        if (run.result.out == WrongPassword("target")) {
            tested++;
            lastTested = std::max(lastTested, run.end);
            EXPECT_EQ(run.result.err, line) << i;
        } else {
            // Not tested at all, after waiting its 10 s: no failed login.
            EXPECT_EQ(run.result.out, AccountBusy("target")) << i;
            EXPECT_EQ(run.result.err, busyLine) << i;
            // A refused guess must have waited the full ten seconds before giving up, and it logs
            // a busy line instead of a failed login.
            EXPECT_GE(run.end - run.start, 10.0) << i;
        }
    }
    // Each tested guess held the account's turn for its second: they
    // followed each other, at most one a second.
    EXPECT_GE(tested, 2u);
    // If each tested guess held the turn for at least a second, one after another, n tested
    // guesses span at least n seconds from the first start.
    EXPECT_GE(lastTested - first, static_cast<double>(tested));
    EXPECT_GE(last - first, 10.0);
    // The other account waited for none of them.
    EXPECT_EQ(runs[20].result.out, kChanged);
    EXPECT_EQ(runs[20].result.err, "");
    // other finished before the last target request did, so it was not queued behind target's
    // guesses.
    EXPECT_LT(runs[20].end, last);
    // Only other's correct change reached usermod; no target guess ever did.
    EXPECT_EQ(sandbox.Recorded("usermod").size(), 1u);
}

// In-process, with the wait cut to a second, while another process
// holds target's turn: the right password is refused untested, and the
// refusal is no failed login for log watchers; another account's turn
// is free.
TEST_F(Guesses, HeldTurnRefusesEvenTheRightPasswordUntested)
{
    char *cwd = get_current_dir_name();
    ASSERT_EQ(chdir(sandbox.www.c_str()), 0);
    OpenWorkDirectory();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Holds the range until stopped; the test's end stops it on every path.
    const pid_t holder = ForkChild([&] {
        int fd = open((sandbox.www + "/account_turn.lck").c_str(), O_RDWR | O_CREAT, 0600);
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = 1500;
        range.l_len = 1;
        if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0)
            _exit(1);
        // The holder signals only once the lock is held, so the test does not try the turn before
        // it is taken.
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        // Waits for a signal; StopChild near the end of the test ends it and with it the lock.
        pause();
    });
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    const unsigned saved = gAccountTurnSeconds;
    gAccountTurnSeconds = 1;
    void (*savedDelay)() = gFailDelay;
    // Static because the lambda stored in gFailDelay is a plain function pointer and cannot
    // capture; the count must stay 0, since the refusal skips the delay of a failed password.
    static int delays;
    delays = 0;
    gFailDelay = [] { delays++; };
    gHeldStderr.clear();
    gCGIData = {{"PASS", "Target-1"}, {"REMOTE_ADDR", "192.0.2.1"}};
    std::string refusal;
    try {
        // The turn is scoped to this block, so what it holds is given up when the block ends,
        // thrown or not.
        TurnLock turn;
        TakeAccountTurn(turn, "target", 1500);
        TestPassword("target", Crypt("Target-1", "$6$saltsalt$"));
    } catch (ErrorCode) {
        refusal = gErrorMessage;
    }
    EXPECT_EQ(refusal, "アカウント(target)へのほかの要求を処理しているため、"
                       "パスワードを確かめられませんでした。しばらく待ってから、もう一度操作してください。");
    EXPECT_EQ(gHeldStderr,
              "quorvel2: account busy, password not tried; user=target rhost=192.0.2.1\n");
    EXPECT_EQ(gHeldStderr.find("authentication failure"), std::string::npos);
    EXPECT_EQ(delays, 0);
    // The other account's turn is its own.
    gHeldStderr.clear();
    gCGIData["PASS"] = "Other-p1";
    EXPECT_NO_THROW({
        TurnLock turn;
        TakeAccountTurn(turn, "other", 1501);
        TestPassword("other", Crypt("Other-p1", "$6$saltsalt$"));
    });
    EXPECT_EQ(gHeldStderr, "");
    gFailDelay = savedDelay;
    gAccountTurnSeconds = saved;
    StopChild(holder);
    CloseWorkDirectory();
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
}

TEST_F(Guesses, TurnFileNoneToTrustRefusesUntested)
{
    const std::string path = sandbox.www + "/account_turn.lck";
    const std::string outside = sandbox.root + "/outside";
    const std::string refused = UserMessage(
        "ロックファイル(account_turn.lck)を使えません。"
        "作業ディレクトリにrootの所有する通常のファイルとして置いてください。");
    // Each plant leaves something untrustworthy at the lock path: a directory, a link to a file
    // outside, a file owned by uid 1500, or a FIFO.
    const std::function<void()> plants[] = {
        [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
        [&] { ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0); },
        [&] {
            WriteFile(path, "");
            ASSERT_EQ(chown(path.c_str(), 1500, 1500), 0);
        },
        [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
    };
    for (const auto &plant : plants) {
        plant();
        // Every plant must give the same refusal page, and the link must not create its target
        // outside.
        EXPECT_EQ(RunCgi(sandbox, kUserProgram, Change("target", "Target-1")).out, refused);
        EXPECT_FALSE(PathExists(outside));
        // rmdir removes the directory; for the other plants unlink removes the entry itself and
        // not a link's target.
        if (rmdir(path.c_str()) != 0)
            unlink(path.c_str());
    }
    // No usermod ran and no log line was written for any of the four plants.
    EXPECT_TRUE(sandbox.Recorded("usermod").empty());
    EXPECT_EQ(sandbox.Log(), "");
}

}  // namespace
