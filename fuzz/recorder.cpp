// A fake account command: appends its arguments to RECORD/NAME and exits
// with the number in RECORD/NAME.status (0 without it). RECORD is named by
// the file "record-dir" beside the program; NAME is the program's own
// file name. Each call is stored as its argument count and then each
// argument's length and bytes, all counts as 32-bit numbers.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <unistd.h>

static std::string ReadSmallFile(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

static void AppendNumber(std::string &out, uint32_t n)
{
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
}

int main(int argc, char **argv)
{
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0)
        return 125;
    self[len] = '\0';
    std::string path = self;
    size_t slash = path.rfind('/');
    std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
    std::string record = ReadSmallFile(dir + "/record-dir");
    while (!record.empty() && record.back() == '\n')
        record.pop_back();
    if (record.empty())
        return 125;

    std::string entry;
    AppendNumber(entry, static_cast<uint32_t>(argc - 1));
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        AppendNumber(entry, static_cast<uint32_t>(arg.size()));
        entry += arg;
    }
    int fd = open((record + "/" + name).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0 || write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()))
        return 125;
    close(fd);
    return atoi(ReadSmallFile(record + "/" + name + ".status").c_str());
}
