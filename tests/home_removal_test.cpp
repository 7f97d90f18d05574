// When root's userdel may remove a recorded home: the walk from the root
// directory over a tree of the test's own, and whole deletions whose home
// lies where a user could swap a part of its path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "harness.h"
#include "staff.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";

namespace {

void MakeDir(const std::string &path, mode_t mode, uid_t owner = 0)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // past the umask
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

void MakeLink(const std::string &target, const std::string &path, uid_t owner = 0)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// The test's tree stands in for "/": absolute link targets are read from it.
TEST(HomeRemoval, WalkFromTheRootTrustsOnlyRootsOwnDirectories)
{
    Sandbox sandbox;
    const std::string r = sandbox.root + "/tree";
    MakeDir(r, 0755);
    MakeDir(r + "/home", 0755);
    MakeDir(r + "/home/taro", 0700, 1001);
    MakeDir(r + "/home/rootdir", 0755);
    WriteFile(r + "/home/file", "");
    ASSERT_EQ(chown((r + "/home/file").c_str(), 1001, 1001), 0);
    MakeLink("taro", r + "/home/taro-link");
    MakeDir(r + "/home/attacker", 0755, 1001);
    MakeDir(r + "/home/attacker/x", 0755);
    MakeDir(r + "/home/attacker/x/etc", 0755);
    MakeDir(r + "/tmp", 01777);
    MakeDir(r + "/tmp/taro", 0700, 1001);
    MakeDir(r + "/shared", 0775);
    MakeDir(r + "/shared/taro", 0700, 1001);
    MakeDir(r + "/data", 0755);
    MakeDir(r + "/data/home", 0755);
    MakeDir(r + "/data/home/amy", 0700, 1002);
    MakeLink("/data/home", r + "/home2");       // root's: followed
    MakeLink("data/home", r + "/home3");        // relative
    MakeLink("../../data/home", r + "/home4");  // ".." above the root stays there
    MakeLink("/data/home", r + "/home5", 1001);  // a user's link: not followed
    MakeLink("/home/attacker/x", r + "/via");   // root's link into a user's directory
    MakeLink("/loop", r + "/loop");
    const int root = open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    const struct {
        const char *home;
        uid_t uid;
        const char *why;  // "" when userdel -r may remove the home
    } cases[] = {
        {"/home/taro", 1001, ""},
        {"/home/taro/", 1001, ""},
        {"//home//taro", 1001, ""},
        {"/home/none", 1001, ""},  // nothing to remove
        {"/home2/amy", 1002, ""},
        {"/home3/amy", 1002, ""},
        {"/home4/amy", 1002, ""},
        {"/home/./taro", 1001, ""},
        {"/home/taro", 1002, "taro: not owned by the account"},
        {"/home/rootdir", 1001, "rootdir: not owned by the account"},
        {"/home/file", 1001, "file: not a directory"},
        {"/home/taro-link", 1001, "taro-link: a symbolic link"},
        {"/home/attacker/x/etc", 0, "attacker: not owned by root"},
        {"/tmp/taro", 1001, "tmp: writable by group or others"},
        {"/shared/taro", 1001, "shared: writable by group or others"},
        {"/home5/amy", 1002, "home5: a symbolic link not owned by root"},
        {"/via/etc", 0, "attacker: not owned by root"},
        {"/loop/x", 1001, "loop: too many symbolic links"},
        {"/none/taro", 1001, "none: No such file or directory"},
        {"home/taro", 1001, "not an absolute path"},
        {"", 1001, "not an absolute path"},
        {"/", 0, "names no directory of its own"},
        {"/home/..", 0, "names no directory of its own"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WhyHomeNotRemovable(root, c.home, c.uid), c.why) << c.home;
    close(root);
}

// A userdel stand-in that does what userdel does: with -r it removes the
// recorded home, then the account.
std::string RemovingUserdel(const Sandbox &sandbox)
{
    const std::string passwd = sandbox.etc + "/passwd";
    const std::string path = sandbox.bin + "/userdel";
    WriteFile(path,
              "#!/bin/sh\n"
              "echo \"$*\" >> '" + sandbox.root + "/userdel.args'\n"
              "if [ \"$1\" = -r ]; then shift\n"
              "  rm -rf -- \"$(grep \"^$1:\" '" + passwd + "' | cut -d: -f6)\"\n"
              "fi\n"
              "grep -v \"^$1:\" '" + passwd + "' > '" + passwd + ".new'\n"
              "mv '" + passwd + ".new' '" + passwd + "'\n",
              0755);
    return path;
}

// The attack: a home recorded through a directory of the user's, whose
// parts the user may swap while userdel runs. The victim stays, the
// account goes without -r, and the row and the line say so.
TEST(HomeRemoval, HomeThroughAUsersDirectoryIsLeft)
{
    Sandbox sandbox;
    const std::string attacker = sandbox.root + "/home/attacker";
    MakeDir(attacker, 0755, 1001);
    MakeDir(attacker + "/x", 0755);
    MakeDir(attacker + "/x/etc", 0755);
    WriteFile(attacker + "/x/etc/precious", "root's\n");
    const std::string home = attacker + "/x/etc";
    sandbox.WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                        "attacker:x:1001:1001::" + attacker + ":/bin/sh\n"
                        "etc:x:1002:1002::" + home + ":/bin/sh\n");
    sandbox.WriteGroup("root:x:0:\nattacker:x:1001:\netc:x:1002:\n");
    sandbox.WriteConfig("SYSTEMUID=999\nSYSTEMGID=999\nUSERDEL=" + RemovingUserdel(sandbox) + "\n");
    const CgiResult result =
        RunCgi(sandbox, kStaffProgram, CgiRequest::Post("COMMAND=WILLBEDEL&NAME=etc"));
    EXPECT_NE(result.out.find("<TR BGCOLOR=\"#FFFFFF\"><TD>etc</TD><TD>削除しました。"
                              "ホームディレクトリーは削除できませんでした。</TD></TR>\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(ReadFile(sandbox.root + "/userdel.args"), "etc\n");
    EXPECT_EQ(ReadFile(home + "/precious"), "root's\n");
    EXPECT_EQ(ReadFile(sandbox.etc + "/passwd").find("\netc:"), std::string::npos);
    EXPECT_EQ(sandbox.Log().rfind("DEL,etc,192.0.2.1,", 0), 0u) << sandbox.Log();
    // One line tells why, its name and path shown as the log shows an address.
    EXPECT_NE(result.err.find("quorvel: userdel without -r: user etc: home " +
                              SanitizeLogField(home) + ": "),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find(home), std::string::npos) << result.err;
}

}  // namespace
