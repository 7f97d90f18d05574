// A whole request of the staff program, in-process: the program's own
// request frame runs against a sandbox account database laid over
// /etc/passwd and /etc/group in a private mount namespace, and its account
// commands are recording fakes. Every argument that a command receives
// must be a value that the request held, in its right place; a new home
// lies below DEF_DIR, the sandbox's home directory; the response must be
// one whole page; the log must hold one line per completed change; the
// staff turn is free after the request.
//
// Input: byte 0 picks the method, byte 1 the failing commands (one bit
// each), the rest is the body or query string, in which "@HOME@" stands
// for the sandbox's home directory.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accounts.h"
#include "cgi.h"
#include "fuzz_common.h"
#include "harness.h"
#include "staff.h"

namespace {

const char *const kCommands[] = {"useradd", "usermod", "userdel", "groupadd", "groupdel"};
const char kAddress[] = "192.0.2.1";

Sandbox *gBox;
std::string gRecord;
// The directory the target runs from, which is the sandbox's working
// directory: the program serves only from its own directory.
const char kProgramDirVariable[] = "QUORVEL_FUZZ_PROGRAM_DIR";
std::string gProgramDir;
// Inputs whose request got past the start-up checklist.
unsigned long gPastStartUp = 0;
std::string gHome;  // DEF_DIR

using Call = std::vector<std::string>;

std::string Dirname(const std::string &path) { return path.substr(0, path.rfind('/')); }

void Copy(const std::string &from, const std::string &to)
{
    WriteFile(to, ReadFile(from), 0755);
}

// In a private mount namespace the sandbox's passwd and group lie over
// the machine's, which the program's lookups read.
void EnterSandboxNamespace()
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((gBox->etc + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount((gBox->etc + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
        fprintf(stderr, "fuzz_staff_request: cannot set up the private mount "
                        "namespace (needs root): %s\n", strerror(errno));
        exit(1);
    }
    FUZZ_CHECK(getpwnam("hanako") != nullptr);
}

std::string SelfPath()
{
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    FUZZ_CHECK(len > 0);
    self[len] = '\0';
    return self;
}

void RemoveTree(const std::string &dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", "--", dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status;
    if (pid > 0)
        waitpid(pid, &status, 0);
}

// Runs the target again from hard links of it and of the recorder in a
// root-owned directory of its own, unless this is that run.
void RunFromOwnDirectory(char **argv)
{
    const std::string self = SelfPath();
    const char *dir = getenv(kProgramDirVariable);
    if (dir != nullptr && Dirname(self) == dir) {
        gProgramDir = dir;
        atexit([] { RemoveTree(gProgramDir); });
        return;
    }
    char made[] = "/tmp/quorvel-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(made) != nullptr && chmod(made, 0755) == 0);
    const std::string linked = std::string(made) + "/fuzz_staff_request";
    for (const char *name : {"fuzz_staff_request", "fuzz_recorder"}) {
        const std::string from = Dirname(self) + "/" + name, to = std::string(made) + "/" + name;
        if (link((name == std::string("fuzz_staff_request") ? self : from).c_str(),
                 to.c_str()) != 0)
            Copy(name == std::string("fuzz_staff_request") ? self : from, to);
    }
    FUZZ_CHECK(setenv(kProgramDirVariable, made, 1) == 0);
    execv(linked.c_str(), argv);
    fprintf(stderr, "fuzz_staff_request: cannot run from %s: %s\n", linked.c_str(),
            strerror(errno));
    exit(1);
}

void Setup()
{
    const std::string recorder = Dirname(SelfPath()) + "/fuzz_recorder";

    gBox = new Sandbox;
    atexit([] { delete gBox; });
    gRecord = gBox->root + "/record";
    gHome = gBox->root + "/home";
    FUZZ_CHECK(mkdir((gHome + "/staff").c_str(), 0755) == 0);
    gBox->WritePasswd("root:x:0:0:root:/root:/bin/bash\n"
                      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                      "taro:x:1000:1000:Taro Yamada:/home/taro:/bin/sh\n"
                      "hanako:x:1001:100:&<>\"':/home/hanako:/bin/bash\n"
                      "jiro:x:4294967294:1500::/home/jiro:/bin/sh\n"
                      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
    gBox->WriteGroup("root:x:0:\nusers:x:100:\ntaro:x:1000:\nstaff:x:1500:\n"
                     "nogroup:x:65534:\n");
    std::string config = "SYSTEMUID=999\nSYSTEMGID=999\nSORT=SORT_BY_NAME\n"
                         "DEF_DIR=" + gHome + "\nSHELL1=/bin/sh\nSHELL2=/bin/bash\n"
                         "OPTION=-m  -k /etc/skel\n";
    for (const char *name : kCommands) {
        std::string path = gBox->bin + "/" + name;
        Copy(recorder, path);
        std::string key = name;
        for (char &c : key)
            c = static_cast<char>(toupper(c));
        config += key + "=" + path + "\n";
    }
    WriteFile(gBox->bin + "/record-dir", gRecord + "\n");
    gBox->www = gProgramDir;
    gBox->WriteConfig(config);
    EnterSandboxNamespace();
    FUZZ_CHECK(chdir(gBox->www.c_str()) == 0);
}

// setenv keeps every distinct text it was given until the process ends,
// which a run's query strings would add up to: each variable's text is
// held here and freed once the next one replaces it.
void SetEnv(const char *name, const std::string *value)
{
    static std::map<std::string, char *> held;
    char *&text = held[name];
    char *old = text;
    text = nullptr;
    if (value) {
        text = strdup((std::string(name) + "=" + *value).c_str());
        FUZZ_CHECK(text != nullptr && putenv(text) == 0);
    } else {
        unsetenv(name);
    }
    free(old);
}

// The program frees its caches by ending; here they are emptied and their
// pool given back before the next input, so that a run's memory does not
// grow with the number of inputs.
void ClearCaches()
{
    ReleaseCaches();
}

// Runs the program's request frame with the request, as its main does but
// for the exit that ends the process; returns what it printed.
std::string RunStaff(const char *method, const std::string *query,
                     const std::string *contentLength, const std::string &body)
{
    const std::string address = kAddress, methodText = method ? method : "";
    SetEnv("REQUEST_METHOD", method ? &methodText : nullptr);
    SetEnv("QUERY_STRING", query);
    SetEnv("CONTENT_LENGTH", contentLength);
    SetEnv("REMOTE_ADDR", &address);

    int in = memfd_create("body", 0), out = memfd_create("page", 0);
    FUZZ_CHECK(in >= 0 && out >= 0);
    FUZZ_CHECK(write(in, body.data(), body.size()) == static_cast<ssize_t>(body.size()));
    lseek(in, 0, SEEK_SET);
    fflush(stdout);
    int err = memfd_create("errors", 0);
    FUZZ_CHECK(err >= 0);
    int savedIn = dup(STDIN_FILENO), savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    ServeRequest(ServeStaffRequest, true);
    fflush(stdout);
    fflush(stderr);
    dup2(savedIn, STDIN_FILENO);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedIn);
    close(savedOut);
    close(savedErr);
    // What the request wrote to stderr, passed on; a start-up refusal
    // tested nothing of the request.
    std::string errors;
    errors.resize(static_cast<size_t>(lseek(err, 0, SEEK_END)));
    FUZZ_CHECK(pread(err, errors.data(), errors.size(), 0) ==
               static_cast<ssize_t>(errors.size()));
    close(err);
    fwrite(errors.data(), 1, errors.size(), stderr);
    if (errors.find(": start-up check failed: ") == std::string::npos)
        gPastStartUp++;
    // Nothing of the request outlives it: the staff turn is free, and the
    // next request opens the directory anew.
    const int turn = open((gBox->www + "/staff_turn.lck").c_str(), O_RDONLY | O_CLOEXEC);
    if (turn >= 0) {
        FUZZ_CHECK(flock(turn, LOCK_EX | LOCK_NB) == 0);
        close(turn);
    }
    CloseWorkDirectory();
    ClearCaches();

    std::string page;
    off_t size = lseek(out, 0, SEEK_END);
    page.resize(static_cast<size_t>(size));
    FUZZ_CHECK(pread(out, page.data(), page.size(), 0) == size);
    close(in);
    close(out);
    return page;
}

std::vector<Call> Recorded(const std::string &name)
{
    std::string data = ReadFile(gRecord + "/" + name);
    std::vector<Call> calls;
    size_t pos = 0;
    auto number = [&]() {
        uint32_t n;
        FUZZ_CHECK(pos + sizeof n <= data.size());
        memcpy(&n, data.data() + pos, sizeof n);
        pos += sizeof n;
        return n;
    };
    while (pos < data.size()) {
        Call call;
        for (uint32_t argc = number(); argc > 0; argc--) {
            uint32_t size = number();
            FUZZ_CHECK(pos + size <= data.size());
            call.push_back(data.substr(pos, size));
            pos += size;
        }
        calls.push_back(call);
    }
    return calls;
}

struct Request {
    std::map<std::string, std::string> last;  // unreserved names, last value
    std::vector<std::string> names;           // NAME values in order
    std::vector<std::string> gnames;          // GNAME values in order
    std::string Get(const std::string &key) const
    {
        auto it = last.find(key);
        return it == last.end() ? "" : it->second;
    }
    bool Has(const std::string &key) const { return last.count(key) != 0; }
};

Request ReadRequest(const std::string &text)
{
    Request request;
    for (const CGIPair &pair : SplitPlainly(text)) {
        if (pair.name == "NAME")
            request.names.push_back(pair.value);
        if (pair.name == "GNAME")
            request.gnames.push_back(pair.value);
        if (!IsReservedName(pair.name))
            request.last[pair.name] = pair.value;
    }
    return request;
}

// Checks the options of one call: each (flag, value) in this order, and
// present exactly when asked for; returns the position after them.
struct Option {
    const char *flag;
    bool present;
    std::string value;  // "" with hashOf set: a crypt hash of hashOf
    const std::string *hashOf;
};

size_t CheckOptions(const Call &call, const std::vector<Option> &options)
{
    size_t at = 0;
    for (const Option &option : options) {
        if (!option.present)
            continue;
        FUZZ_CHECK(at + 1 < call.size());
        FUZZ_CHECK(call[at] == option.flag);
        const std::string &value = call[at + 1];
        if (option.hashOf) {
            // A hash, never the password itself.
            FUZZ_CHECK(!value.empty() && value != *option.hashOf);
            FUZZ_CHECK(Crypt(*option.hashOf, value) == value);
        } else {
            FUZZ_CHECK(value == option.value);
        }
        at += 2;
    }
    return at;
}

struct Change {
    std::string tag, name;
};

// Above the bounds of the configuration (999) but the overflow ID 65534;
// unknown names read as ID 0.
// Above both bounds; the sandbox's groups list no members.
bool Selectable(const std::string &name)
{
    struct passwd *pw = getpwnam(name.c_str());
    return pw != nullptr && pw->pw_name == name && pw->pw_uid > 999 && pw->pw_uid != 65534 &&
           pw->pw_gid > 999 && pw->pw_gid != 65534;
}

// No byte below 0x20 and no DEL: what a command may repeat on stderr.
bool IsPrintable(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// An ID as the commands read it: decimal digits up to 4294967294.
bool IsAccountId(const std::string &text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const size_t first = text.find_first_not_of('0');
    const std::string digits = first == std::string::npos ? "0" : text.substr(first);
    return digits.size() < 10 || (digits.size() == 10 && digits <= "4294967294");
}

bool SelectableGroup(const std::string &name)
{
    struct group *gr = getgrnam(name.c_str());
    return gr != nullptr && gr->gr_name == name && gr->gr_gid > 999 && gr->gr_gid != 65534;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    RunFromOwnDirectory(*argv);
    Setup();
    // The sandbox serves pages at all: the start page lists its accounts
    // (a refused start-up would answer every input with one message).
    const std::string empty;
    const std::string page = RunStaff("GET", &empty, nullptr, "");
    FUZZ_CHECK(page.find("taro") != std::string::npos &&
               page.find("jiro") != std::string::npos);
    gPastStartUp = 0;
    atexit([] {
        fprintf(stderr, "fuzz_staff_request: inputs past start-up: %lu\n", gPastStartUp);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int methodPick = data[0] % 8;
    const unsigned failing = data[1];
    std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    for (size_t at = 0; (at = text.find("@HOME@", at)) != std::string::npos; at += gHome.size())
        text.replace(at, 6, gHome);

    for (const char *name : kCommands)
        unlink((gRecord + "/" + name).c_str());
    for (unsigned i = 0; i < 5; i++)
        WriteFile(gRecord + "/" + kCommands[i] + ".status",
                  (failing >> i) & 1 ? "1" : "0");
    unlink((gBox->www + "/quorvel.log").c_str());

    std::string request;  // what the program can see of the text
    std::string page;
    const bool post = methodPick < 5;
    if (post) {
        const std::string length = std::to_string(text.size());
        page = RunStaff("POST", nullptr, &length, text);
        request = text;
    } else if (methodPick < 7) {
        text = text.substr(0, text.find('\0'));  // environment strings end at NUL
        page = RunStaff("GET", &text, nullptr, "");
        request = text.empty() ? "COMMAND=DEFAULT" : text;
    } else {
        page = RunStaff("PUT", nullptr, nullptr, "");
    }

    if (getenv("FUZZ_SHOW_PAGE"))
        fwrite(page.data(), 1, page.size(), stderr);

    // One whole page.
    FUZZ_CHECK(page.compare(0, 25, "Content-Type: text/html\n\n") == 0);
    const std::string end = "</HTML>\n";
    FUZZ_CHECK(page.size() >= end.size() &&
               page.compare(page.size() - end.size(), end.size(), end) == 0);

    const Request form = ReadRequest(request);
    const std::string command = post ? form.Get("COMMAND") : "";
    const auto failed = [&](int i) { return ((failing >> i) & 1) != 0; };

    std::map<std::string, std::vector<Call>> calls;
    for (const char *name : kCommands)
        calls[name] = Recorded(name);
    // A command runs only for its own operation.
    const std::map<std::string, std::string> owner = {
        {"useradd", "WILLBEADD"}, {"usermod", "TOBEMOD"},
        {"userdel", "WILLBEDEL"}, {"groupadd", "GP_WILLBEADD"}, {"groupdel", "GP_WILLBEDEL"}};
    for (const auto &entry : calls)
        if (command != owner.at(entry.first))
            FUZZ_CHECK(entry.second.empty());

    std::vector<Change> changes;
    const std::string pass = form.Get("PASS");
    if (command == "WILLBEADD") {
        const auto &adds = calls["useradd"];
        FUZZ_CHECK(adds.size() <= 1);
        std::string dir = form.Get("DIR");
        if (!dir.empty() && dir.back() != '/')
            dir += '/';
        const std::string home = dir + form.Get("NAME");
        if (adds.size() == 1) {
            const Call &call = adds[0];
            size_t at = CheckOptions(call, {
                {"-c", !form.Get("GCOS").empty(), form.Get("GCOS"), nullptr},
                {"-d", !dir.empty(), home, nullptr},
                {"-g", !form.Get("GID").empty(), form.Get("GID"), nullptr},
                {"-p", !pass.empty(), "", &pass},
                {"-s", !form.Get("SHELL").empty(), form.Get("SHELL"), nullptr},
                {"-u", !form.Get("UID").empty(), form.Get("UID"), nullptr},
            });
            const Call tail(call.begin() + static_cast<long>(at), call.end());
            FUZZ_CHECK((tail == Call{"-m", "-k", "/etc/skel", form.Get("NAME")}));
            // A new home only below DEF_DIR, named by one component.
            const std::string name = form.Get("NAME");
            FUZZ_CHECK(name.find('/') == std::string::npos && name != "." && name != "..");
            FUZZ_CHECK(dir.empty() || dir.compare(0, gHome.size() + 1, gHome + "/") == 0);
            FUZZ_CHECK(dir.find("/../") == std::string::npos &&
                       dir.find("/./") == std::string::npos);
            FUZZ_CHECK(IsPrintable(name) && IsPrintable(form.Get("GCOS")));
            FUZZ_CHECK(form.Get("UID").empty() || IsAccountId(form.Get("UID")));
            if (!failed(0))
                changes.push_back({"ADD", form.Get("NAME")});
        }
    } else if (command == "TOBEMOD") {
        const auto &mods = calls["usermod"];
        FUZZ_CHECK(mods.size() <= 1);
        if (mods.size() == 1) {
        const Call &call = mods[0];
        size_t at = CheckOptions(call, {
            {"-c", form.Has("CHKGCOS"), form.Get("GCOS"), nullptr},
            {"-d", form.Has("CHKDIR"), form.Get("DIR"), nullptr},
            {"-g", form.Has("CHKGID"), form.Get("GID"), nullptr},
            {"-p", form.Has("CHKPASS"), "", &pass},
            {"-s", form.Has("CHKSHELL"), form.Get("SHELL"), nullptr},
            {"-u", form.Has("CHKUID"), form.Get("UID"), nullptr},
        });
        FUZZ_CHECK(at + 1 == call.size() && call[at] == form.Get("NAME"));
        FUZZ_CHECK(Selectable(form.Get("NAME")) && IsPrintable(form.Get("NAME")));
        FUZZ_CHECK(!form.Has("CHKGCOS") || IsPrintable(form.Get("GCOS")));
        FUZZ_CHECK(!form.Has("CHKUID") || form.Get("UID").empty() ||
                   IsAccountId(form.Get("UID")));
        // A new home only below DEF_DIR.
        FUZZ_CHECK(!form.Has("CHKDIR") ||
                   form.Get("DIR").compare(0, gHome.size() + 1, gHome + "/") == 0);
        if (!failed(1))
            changes.push_back({"MOD", form.Get("NAME")});
        }
    } else if (command == "WILLBEDEL") {
        std::vector<Call> expected;
        bool printable = true;
        for (const std::string &name : form.names)
            printable = printable && IsPrintable(name);
        // Their recorded homes, /home/NAME, are missing: userdel gets -r.
        for (const std::string &name : form.names)
            if (printable && Selectable(name)) {
                expected.push_back({"-r", name});
                if (!failed(2))
                    changes.push_back({"DEL", name});
            }
        FUZZ_CHECK(calls["userdel"] == expected);
    } else if (command == "GP_WILLBEADD") {
        const auto &adds = calls["groupadd"];
        FUZZ_CHECK(adds.size() <= 1);
        if (adds.size() == 1) {
            size_t at = CheckOptions(adds[0], {
                {"-g", !form.Get("GID").empty(), form.Get("GID"), nullptr}});
            FUZZ_CHECK(at + 1 == adds[0].size() && adds[0][at] == form.Get("GNAME"));
            FUZZ_CHECK(IsPrintable(form.Get("GNAME")));
            FUZZ_CHECK(form.Get("GID").empty() || IsAccountId(form.Get("GID")));
            if (!failed(3))
                changes.push_back({"GADD", form.Get("GNAME")});
        }
    } else if (command == "GP_WILLBEDEL") {
        std::vector<Call> expected;
        bool printable = true;
        for (const std::string &name : form.gnames)
            printable = printable && IsPrintable(name);
        for (const std::string &name : form.gnames)
            if (printable && SelectableGroup(name)) {
                expected.push_back({name});
                if (!failed(4))
                    changes.push_back({"GDEL", name});
            }
        FUZZ_CHECK(calls["groupdel"] == expected);
    }

    // One line per completed change, in order: TAG,name,address,time.
    const std::string log = gBox->Log();
    size_t pos = 0;
    for (const Change &change : changes) {
        const std::string head = change.tag + "," + change.name + "," + kAddress + ",";
        FUZZ_CHECK(log.compare(pos, head.size(), head) == 0);
        pos += head.size() + 16;  // "YYYY/MM/DD hh:mm"
        FUZZ_CHECK(pos < log.size() && log[pos] == '\n');
        pos++;
    }
    FUZZ_CHECK(pos == log.size());
    return 0;
}
