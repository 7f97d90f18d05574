// Configuration file: KEY=VALUE lines of the known keys.
#include "cgi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The only keys ApplyConfigLine accepts, matched exactly and case-sensitively; a line with any
// other key stops start-up.
static const char *const kConfigKeys[] = {
    "SORT",    "SYSTEMUID", "SYSTEMGID", "DEF_DIR", "SHELL1",   "SHELL2",
    "SHELL3",  "SHELL4",    "SHELL5",    "USERADD", "USERMOD",  "USERDEL",
    "GROUPADD", "GROUPDEL", "OPTION",    "DOMAIN",
};

static const char kConfigCheck[] = "configuration";

static const char kUntrustedConfig[] =
    "設定ファイル(cfg_file.cfg)はrootの所有で、所有者だけが書き込める"
    "ようにしてください。";

static const char kLinkedConfig[] =
    "設定ファイル(cfg_file.cfg)にほかの名前(ハードリンク)があってはいけません。";

static const char kMissingConfig[] =
    "設定ファイル(cfg_file.cfg)がありません。設定ファイルなしでは動きません。";

static const char kUnreadableConfig[] = "設定ファイル(cfg_file.cfg)を読むことができません。";

bool IsConfigKey(const std::string &name)
{
    for (const char *key : kConfigKeys)
        if (name == key)
            return true;
    return false;
}

// Never returns: it hands the line number to RefuseStartUp both in the logged reason and in the
// message shown.
[[noreturn]] static void RefuseLine(size_t number, const std::string &reason,
                                    const std::string &message)
{
    const std::string at = std::to_string(number);
    RefuseStartUp(kConfigCheck, "line " + at + ": " + reason,
                  "設定ファイル(cfg_file.cfg)の" + at + "行目" + message);
}

// A bound is decimal digits of an int32 value: anything else would read
// as a bound of 0 and protect nothing.
static bool IsDecimalBound(const std::string &value)
{
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Leading zeros are skipped before the length test, so "0002147483647" passes; an all-zero
    // value such as "000" is a bound of 0 and is accepted.
    const size_t first = value.find_first_not_of('0');
    if (first == std::string::npos)
        return true;
    const std::string digits = value.substr(first);
    // Comparing strings works here only because both have ten digits: "2147483648" sorts after
    // "2147483647" and is refused.
    return digits.size() < 10 || (digits.size() == 10 && digits <= "2147483647");
}

static void ApplyConfigLine(std::string line, size_t number,
                            std::map<std::string, std::string> &settings)
{
    // Cutting at the first CR or LF drops getline's newline and lets CRLF files read the same.
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos)
        line.resize(cut);
    // Only a '#' in the first column marks a comment; " #x" goes on to the key check and is
    // refused.
    if (line.empty() || line[0] == '#')
        return;
    // The key is everything before the first '=' and the value everything after, spaces and later
    // '=' included, so "SORT =x" is refused because "SORT " is not a key.
    size_t eq = line.find('=');
    if (eq == std::string::npos || !IsConfigKey(line.substr(0, eq)))
        RefuseLine(number, "not KEY=VALUE with a known key",
                   "は「キー=値」の形で、決められたキーだけを書いてください。");
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if ((key == "SYSTEMUID" || key == "SYSTEMGID") && !IsDecimalBound(value))
        RefuseLine(number, key + " is not a decimal number up to 2147483647",
                   "の" + key + "は、2147483647までの数を10進の数字だけで書いてください。");
    // A key given twice keeps its last value.
    settings[key] = value;
}

std::map<std::string, std::string> ReadConfigFile(const char *path)
{
    // The file names the commands run as root: only a root-owned regular
    // file of the working directory that nobody else may write, and that
    // has no other name, is trusted.
    int fd = openat(gWorkDirFd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from waiting on
    // a FIFO.
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            RefuseStartUp(kConfigCheck, std::string(path) + " is missing", kMissingConfig);
        if (error == ELOOP)
            RefuseStartUp(kConfigCheck, std::string(path) + " is a symbolic link",
                          kUntrustedConfig);
        RefuseStartUp(kConfigCheck, std::string(path) + ": " + strerror(error),
                      kUnreadableConfig);
    }
    struct stat st;
    // The checks use the open descriptor, so the file checked is the one read. The call also fills
    // st for the link count below.
    if (const char *reason = WhyNotRootsAlone(fd, S_IFREG, st)) {
        close(fd);
        RefuseStartUp(kConfigCheck, std::string(path) + ": " + reason, kUntrustedConfig);
    }
    if (st.st_nlink != 1) {
        close(fd);
        RefuseStartUp(kConfigCheck, std::string(path) + " has other names (hard links)",
                      kLinkedConfig);
    }
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        RefuseStartUp(kConfigCheck, std::string(path) + ": " + strerror(errno),
                      kUnreadableConfig);
    }
    std::map<std::string, std::string> settings;
    char *buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    size_t number = 0;
    // Any exception thrown while lines are handled, such as bad_alloc, frees the getline buffer
    // and closes the file before it passes on.
    try {
        while ((length = getline(&buffer, &capacity, file)) >= 0)
            ApplyConfigLine(std::string(buffer, static_cast<size_t>(length)), ++number,
                            settings);
    } catch (...) {
        free(buffer);
        fclose(file);
        throw;
    }
    // getline returns -1 both at end of file and on error, so ferror tells them apart; errno is
    // saved before free and fclose can change it.
    const bool failed = ferror(file) != 0;
    const int error = errno;
    free(buffer);
    fclose(file);
    if (failed)
        RefuseStartUp(kConfigCheck, std::string(path) + ": " + strerror(error),
                      kUnreadableConfig);
    return settings;
}
