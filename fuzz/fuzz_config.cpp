// ReadConfigFile on arbitrary file bytes, in a root-owned file; the first
// input byte picks how trustworthy the file is.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi.h"
#include "fuzz_common.h"

static std::string gDir, gPath;

static void Setup()
{
    if (!gDir.empty())
        return;
    if (geteuid() != 0) {
        fprintf(stderr, "fuzz_config must run as root (the reader trusts only root's files)\n");
        exit(1);
    }
    char tmpl[] = "/tmp/quorvel-fuzz-config-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    gDir = tmpl;
    gPath = gDir + "/cfg_file.cfg";
    atexit([] {
        unlink(gPath.c_str());
        unlink((gDir + "/target").c_str());
        rmdir(gDir.c_str());
    });
}

static void WriteBytes(const std::string &path, const std::string &bytes, mode_t mode)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    FUZZ_CHECK(fchmod(fd, mode) == 0);
    close(fd);
}

// A bound's value: one or more digits, worth at most 2147483647.
static bool IsBoundValue(const std::string &value)
{
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const std::string digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
    return digits.size() <= 10 && (digits.empty() || std::stoull(digits) <= 2147483647ULL);
}

// Lines end at "\n"; a line's text ends at its first "\r"; empty lines and
// lines beginning with "#" are skipped; any other line must be KEY=VALUE
// with a configuration key, and SYSTEMUID and SYSTEMGID a bound value, or
// the file is refused (valid false).
static std::map<std::string, std::string> ExpectedSettings(const std::string &bytes,
                                                           bool &valid)
{
    std::map<std::string, std::string> settings;
    valid = true;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        line = line.substr(0, line.find('\r'));
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        const std::string key = line.substr(0, eq == std::string::npos ? 0 : eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (eq == std::string::npos || !IsConfigKey(key) ||
            ((key == "SYSTEMUID" || key == "SYSTEMGID") && !IsBoundValue(value))) {
            valid = false;
            return {};
        }
        settings[key] = value;
    }
    return settings;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup();
    if (size == 0)
        return 0;
    const int form = data[0] % 4;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    unlink(gPath.c_str());
    switch (form) {
    case 0: WriteBytes(gPath, bytes, 0644); break;
    case 1: WriteBytes(gPath, bytes, 0664); break;  // group may write
    case 2:                                           // a link
        WriteBytes(gDir + "/target", bytes, 0644);
        FUZZ_CHECK(symlink((gDir + "/target").c_str(), gPath.c_str()) == 0);
        break;
    case 3: break;                                    // no file
    }

    gErrorMessage.clear();
    bool refused = false;
    std::map<std::string, std::string> settings;
    try {
        settings = ReadConfigFile(gPath.c_str());
    } catch (ErrorCode code) {
        FUZZ_CHECK(code == ErrorCode::Message);
        FUZZ_CHECK(!gErrorMessage.empty());
        refused = true;
    }

    if (form == 0) {
        bool valid = false;
        const std::map<std::string, std::string> expected = ExpectedSettings(bytes, valid);
        FUZZ_CHECK(refused == !valid);
        FUZZ_CHECK(settings == expected);
        for (const auto &entry : settings) {
            FUZZ_CHECK(IsConfigKey(entry.first));
            FUZZ_CHECK(entry.second.find_first_of("\r\n") == std::string::npos);
        }
    } else {
        // An untrusted or missing file is refused and gives nothing.
        FUZZ_CHECK(refused);
        FUZZ_CHECK(settings.empty());
    }
    return 0;
}
