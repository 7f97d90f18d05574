#include "harness.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

const char kStaffProgram[] = QUORVEL_STAFF_BIN;
const char kUserProgram[] = QUORVEL_USER_BIN;

static void Check(bool ok, const std::string &what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + strerror(errno));
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &text, mode_t mode)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    Check(fd >= 0, "open " + path);
    Check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
          "write " + path);
    fchmod(fd, mode);
    close(fd);
}

bool PathExists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string Crypt(const std::string &password, const std::string &salt)
{
    struct crypt_data data = {};
    const char *hash = crypt_r(password.c_str(), salt.c_str(), &data);
    return hash ? hash : "";
}

Sandbox::Sandbox()
{
    char tmpl[] = "/tmp/quorvel-test-XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    root = tmpl;
    chmod(root.c_str(), 0755);  // homes below must be reachable
    etc = root + "/etc";
    www = root + "/www";
    bin = root + "/bin";
    for (const std::string &dir : {etc, www, bin, etc + "/default", root + "/record",
                                   root + "/home"})
        Check(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + dir);
    // The programs trust only a working directory that nobody else may write.
    Check(chmod(www.c_str(), 0755) == 0, "chmod " + www);
    WritePasswd("root:x:0:0:root:/root:/bin/bash\n");
    WriteGroup("root:x:0:\n");
    WriteShadow("root:*:19000:0:99999:7:::\n");
    WriteGshadow("root:*::\n");
    // The programs serve nothing without a configuration; every key unset.
    WriteConfig("");
    // shadow-utils reads these below its prefix.
    if (PathExists("/etc/login.defs"))
        WriteFile(etc + "/login.defs", ReadFile("/etc/login.defs"));
    if (PathExists("/etc/default/useradd"))
        WriteFile(etc + "/default/useradd", ReadFile("/etc/default/useradd"));
}

Sandbox::~Sandbox()
{
    if (getenv("QUORVEL_KEEP_SANDBOX"))
        return;
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", "--", root.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status;
    if (pid > 0)
        waitpid(pid, &status, 0);
}

void Sandbox::WritePasswd(const std::string &text) const { WriteFile(etc + "/passwd", text); }
void Sandbox::WriteGroup(const std::string &text) const { WriteFile(etc + "/group", text); }
void Sandbox::WriteShadow(const std::string &text) const { WriteFile(etc + "/shadow", text, 0640); }
void Sandbox::WriteGshadow(const std::string &text) const { WriteFile(etc + "/gshadow", text, 0640); }
void Sandbox::WriteConfig(const std::string &text) const { WriteFile(www + "/cfg_file.cfg", text); }

std::string Sandbox::WrapCommand(const std::string &name) const
{
    std::string path = bin + "/" + name;
    WriteFile(path, "#!/bin/sh\nexec /usr/sbin/" + name + " -P '" + root + "' \"$@\"\n", 0755);
    return path;
}

std::string Sandbox::FakeCommand(const std::string &name, int status) const
{
    std::string path = bin + "/" + name;
    std::string dir = root + "/record/" + name;
    mkdir(dir.c_str(), 0755);
    WriteFile(path,
              "#!/bin/sh\n"
              "d='" + dir + "'\n"
              "n=$(ls \"$d\" | wc -l)\n"
              "for a in \"$@\"; do printf '%s\\000' \"$a\"; done > \"$d/$n.tmp\"\n"
              "mv \"$d/$n.tmp\" \"$d/$n\"\n"
              "exit " + std::to_string(status) + "\n",
              0755);
    return path;
}

std::vector<std::vector<std::string>> Sandbox::Recorded(const std::string &name) const
{
    std::vector<std::vector<std::string>> calls;
    for (int n = 0;; n++) {
        std::string path = root + "/record/" + name + "/" + std::to_string(n);
        if (!PathExists(path))
            break;
        std::string data = ReadFile(path);
        std::vector<std::string> args;
        size_t start = 0;
        while (start < data.size()) {
            size_t end = data.find('\0', start);
            args.push_back(data.substr(start, end - start));
            start = end + 1;
        }
        calls.push_back(args);
    }
    return calls;
}

std::string Sandbox::Log() const
{
    return ReadFile(www + "/quorvel.log");
}

CgiRequest CgiRequest::Get(const std::string &query)
{
    CgiRequest request;
    request.method = "GET";
    request.query = query;
    return request;
}

CgiRequest CgiRequest::Post(const std::string &body)
{
    CgiRequest request;
    request.method = "POST";
    request.body = body;
    request.contentLength = std::to_string(body.size());
    return request;
}

static std::vector<std::string> BuildEnvironment(const Sandbox &sandbox,
                                                 const CgiRequest &request)
{
    std::map<std::string, std::string> env = {
        {"LD_PRELOAD", "libnss_wrapper.so"},
        {"NSS_WRAPPER_PASSWD", sandbox.etc + "/passwd"},
        {"NSS_WRAPPER_GROUP", sandbox.etc + "/group"},
        {"NSS_WRAPPER_SHADOW", sandbox.etc + "/shadow"},
    };
    // The sanitizer runtime must tolerate the preloaded wrapper.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    if (const char *ubsan = getenv("UBSAN_OPTIONS"))
        env["UBSAN_OPTIONS"] = ubsan;
    if (request.method)
        env["REQUEST_METHOD"] = *request.method;
    if (request.query)
        env["QUERY_STRING"] = *request.query;
    if (request.contentLength)
        env["CONTENT_LENGTH"] = *request.contentLength;
    if (request.remoteAddr)
        env["REMOTE_ADDR"] = *request.remoteAddr;
    for (const auto &entry : request.env)
        env[entry.first] = entry.second;
    std::vector<std::string> list;
    for (const auto &entry : env)
        list.push_back(entry.first + "=" + entry.second);
    return list;
}

std::string PlaceProgram(const std::string &program, const std::string &dir,
                         std::optional<gid_t> group)
{
    const std::string target = dir + "/" + program.substr(program.rfind('/') + 1);
    if (group) {
        WriteFile(target, ReadFile(program), 0755);
        Check(chown(target.c_str(), 0, *group) == 0, "chown " + target);
        return target;
    }
    struct stat from, to;
    Check(stat(program.c_str(), &from) == 0, "stat " + program);
    if (lstat(target.c_str(), &to) == 0 && to.st_dev == from.st_dev && to.st_ino == from.st_ino)
        return target;
    unlink(target.c_str());
    if (link(program.c_str(), target.c_str()) != 0) {
        WriteFile(target, ReadFile(program), 0755);
    }
    return target;
}

// In the request's child: the caller's scheduling; false when a setting failed.
static bool SetCallerScheduling(const CgiRequest &request)
{
    if (request.timerSlackNs && prctl(PR_SET_TIMERSLACK, *request.timerSlackNs, 0, 0, 0) != 0)
        return false;
    if (request.nice && setpriority(PRIO_PROCESS, 0, *request.nice) != 0)
        return false;
    if (request.autogroupNice) {
        // Never the autogroup of the test's own session.
        const std::string nice = std::to_string(*request.autogroupNice);
        int fd = setsid() < 0 ? -1 : open("/proc/self/autogroup", O_WRONLY);
        if (fd < 0 || write(fd, nice.data(), nice.size()) < 0)
            return false;
        close(fd);
    }
    if (request.schedPolicy) {
        const struct sched_param param = {};
        if (sched_setscheduler(0, *request.schedPolicy, &param) != 0)
            return false;
    }
    if (request.cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(*request.cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            return false;
    }
    if (request.ioPriority && syscall(SYS_ioprio_set, 1, 0, *request.ioPriority) != 0)
        return false;
    return true;
}

CgiResult RunCgi(const Sandbox &sandbox, const std::string &givenProgram,
                 const CgiRequest &request)
{
    std::vector<std::string> env = BuildEnvironment(sandbox, request);
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    Check(pipe(in) == 0 && pipe(out) == 0, "pipe");
    if (request.stdoutReaderGone) {
        close(out[0]);
        out[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    FILE *err = tmpfile();
    Check(err != nullptr, "tmpfile");
    const std::string workDir = request.workDir.value_or(sandbox.www);
    const std::string program =
        PlaceProgram(givenProgram, request.programDir.value_or(workDir), request.programGroup);
    std::vector<char *> argv;
    for (const std::string &arg : request.wrapper)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(const_cast<char *>(program.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(request.stdoutFd >= 0 ? request.stdoutFd : out[1], STDOUT_FILENO);
        dup2(request.stderrFd >= 0 ? request.stderrFd : fileno(err), STDERR_FILENO);
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        if (chdir(workDir.c_str()) != 0)
            _exit(126);
        if (request.addressSpaceLimit) {
            struct rlimit limit = {*request.addressSpaceLimit, *request.addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(126);
        }
        if (request.fileSizeLimit) {
            struct rlimit limit = {*request.fileSizeLimit, *request.fileSizeLimit};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        if (request.fileSizeSoftLimit) {
            struct rlimit limit = {*request.fileSizeSoftLimit, RLIM_INFINITY};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        for (const auto &limit : request.limits) {
            const struct rlimit value = {limit.second.first, limit.second.second};
            if (setrlimit(limit.first, &value) != 0)
                _exit(126);
        }
        if (request.umask)
            umask(*request.umask);
        if (request.runAsUid) {
            gid_t gid = request.runAsGid.value_or(*request.runAsUid);
            if (setgroups(request.groups.size(), request.groups.data()) != 0 || setgid(gid) != 0 ||
                setuid(*request.runAsUid) != 0)
                _exit(126);
        }
        if (request.realTimerMicroseconds) {
            struct itimerval timer = {};
            timer.it_value.tv_sec = *request.realTimerMicroseconds / 1000000;
            timer.it_value.tv_usec = *request.realTimerMicroseconds % 1000000;
            if (setitimer(ITIMER_REAL, &timer, nullptr) != 0)
                _exit(126);
        }
        if (!SetCallerScheduling(request))
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // A writer child keeps a large body from blocking against our reads.
    pid_t writer = fork();
    if (writer == 0) {
        close(out[0]);
        size_t done = 0;
        while (done < request.body.size()) {
            ssize_t n = write(in[1], request.body.data() + done, request.body.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(in[1]);
    CgiResult result{"", -1, ""};
    char buffer[65536];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            result.out.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    int writerStatus;
    if (writer > 0)
        waitpid(writer, &writerStatus, 0);
    rewind(err);
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, err)) > 0)
        result.err.append(buffer, got);
    fclose(err);
    // Still shown, as when the program wrote to the test's own stderr.
    fwrite(result.err.data(), 1, result.err.size(), stderr);
    return result;
}

std::string PageHeader(const std::string &versionString)
{
    return "Content-Type: text/html\n\n"
           "<HTML>\n<HEAD>\n"
           "<META NAME=\"robots\" CONTENT=\"noindex,nofollow\">\n"
           "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html;charset=euc-jp\">\n"
           "<META NAME=\"GENERATOR\" CONTENT=\"" + versionString + "\">\n"
           "<TITLE>" + versionString + "</TITLE>\n"
           "</HEAD>\n<BODY TEXT=\"#000000\" LINK=\"#0000FF\" VLINK=\"#0000FF\" "
           "BGCOLOR=\"#EEEEFF\">\n<CENTER>\n";
}

std::string PageFooter()
{
    return "</CENTER>\n</BODY>\n</HTML>\n";
}

std::string BackLink(const std::string &cgiName)
{
    return "<A HREF=\"./" + cgiName + "\">ここ</A>を押して元に戻ってください。<BR>\n"
           "（キャッシュを表示させないために、ブラウザの「戻る」は押さないでください）\n";
}

std::string CaptureStdout(const std::function<void()> &fn)
{
    fflush(stdout);
    FILE *tmp = tmpfile();
    Check(tmp != nullptr, "tmpfile");
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    struct Restore {
        int saved;
        ~Restore()
        {
            fflush(stdout);
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
    };
    {
        Restore restore{saved};
        fn();
    }
    rewind(tmp);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, tmp)) > 0)
        out.append(buffer, n);
    fclose(tmp);
    return out;
}

static RecordedPage *gRecording = nullptr;

static ssize_t RecordPageWrite(void *, const char *data, size_t size)
{
    const std::string log = ReadFile("quorvel.log");
    if (gRecording->page.empty())
        gRecording->logAtFirstByte = log;
    gRecording->page.append(data, size);
    gRecording->writes.emplace_back(std::string(data, size), log);
    return static_cast<ssize_t>(size);
}

RecordedPage RecordPage(const std::function<void()> &fn, bool buffered)
{
    RecordedPage recorded;
    cookie_io_functions_t io = {nullptr, RecordPageWrite, nullptr, nullptr};
    FILE *page = fopencookie(nullptr, "w", io);
    Check(page != nullptr, "fopencookie");
    if (buffered)
        setvbuf(page, nullptr, _IOFBF, 1 << 16);
    else
        setvbuf(page, nullptr, _IONBF, 0);
    gRecording = &recorded;
    FILE *saved = stdout;
    stdout = page;
    struct Restore {
        FILE *saved, *page;
        ~Restore()
        {
            stdout = saved;
            fclose(page);
            gRecording = nullptr;
        }
    };
    {
        Restore restore{saved, page};
        fn();
    }
    return recorded;
}

bool IsTimeStamp(const std::string &text)
{
    const std::string shape = "0000/00/00 00:00";
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); i++)
        if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i])
            return false;
    return true;
}

std::string FormEncode(const std::string &text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool RunTestInSandbox(const Sandbox &sandbox, const std::string &test)
{
    fflush(stdout);
    pid_t pid = fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        setenv("QUORVEL_SANDBOX_ROOT", sandbox.root.c_str(), 1);
        setenv("LD_PRELOAD", "libnss_wrapper.so", 1);
        setenv("NSS_WRAPPER_PASSWD", (sandbox.etc + "/passwd").c_str(), 1);
        setenv("NSS_WRAPPER_GROUP", (sandbox.etc + "/group").c_str(), 1);
        setenv("NSS_WRAPPER_SHADOW", (sandbox.etc + "/shadow").c_str(), 1);
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
        const std::string filter = "--gtest_filter=" + test;
        execl("/proc/self/exe", "sandbox-child", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char *SandboxChildRoot()
{
    return getenv("QUORVEL_SANDBOX_ROOT");
}
