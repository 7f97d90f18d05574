// Whether the caller controls the process's cgroup: whoever owns a
// cgroup directory or one above it may freeze or kill every process in
// it, in the middle of a change.
#include "cgi.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

struct CgroupMount {
    std::string root;   // the part of the hierarchy mounted
    std::string point;  // where
    bool unified;       // cgroup2
    std::vector<std::string> options;
};

std::vector<std::string> SplitAt(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// mountinfo writes a blank, tab, newline and backslash of a path as \ooo.
std::string DecodeMountPath(const std::string &text)
{
    std::string path;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            text.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos) {
            path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0'));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

std::vector<CgroupMount> ReadCgroupMounts(const std::string &mountInfoFile)
{
    std::vector<CgroupMount> mounts;
    std::ifstream in(mountInfoFile);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = SplitAt(line, ' ');
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            dash++;
        if (dash + 3 >= fields.size() || fields.size() < 5)
            continue;
        const std::string &type = fields[dash + 1];
        if (type != "cgroup" && type != "cgroup2")
            continue;
        mounts.push_back({DecodeMountPath(fields[3]), DecodeMountPath(fields[4]),
                          type == "cgroup2", SplitAt(fields[dash + 3], ',')});
    }
    return mounts;
}

bool HasOption(const CgroupMount &mount, const std::string &option)
{
    for (const std::string &held : mount.options)
        if (held == option)
            return true;
    return false;
}

// The mount that shows the cgroup path of a hierarchy ("0" and no
// controllers: the unified one), or null.
const CgroupMount *FindMount(const std::vector<CgroupMount> &mounts, const std::string &id,
                             const std::string &controllers, const std::string &path)
{
    const bool unified = id == "0" && controllers.empty();
    for (const CgroupMount &mount : mounts) {
        if (mount.unified != unified)
            continue;
        bool all = true;
        if (!unified) {
            const std::vector<std::string> wanted = SplitAt(controllers, ',');
            all = !wanted.empty();
            for (const std::string &controller : wanted)
                all = all && HasOption(mount, controller);
        }
        const bool below = mount.root == "/" ||
                           (path.compare(0, mount.root.size(), mount.root) == 0 &&
                            (path.size() == mount.root.size() || path[mount.root.size()] == '/'));
        if (all && below)
            return &mount;
    }
    return nullptr;
}

}  // namespace

std::string FindCallerCgroup(const std::string &cgroupFile, const std::string &mountInfoFile,
                             const std::string &fsRoot)
{
    std::ifstream in(cgroupFile);
    if (!in)
        return "";
    const std::vector<CgroupMount> mounts = ReadCgroupMounts(mountInfoFile);
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string path = line.substr(second + 1);
        // Outside the namespace's root ("/.."): not reachable from here.
        if (path.empty() || path[0] != '/' || (path + "/").find("/../") != std::string::npos)
            continue;
        const CgroupMount *mount = FindMount(mounts, line.substr(0, first),
                                             line.substr(first + 1, second - first - 1), path);
        if (mount == nullptr)
            continue;  // not mounted here: nobody reaches it through a file
        const std::string top = fsRoot + (mount->point == "/" ? "" : mount->point);
        std::string dir =
            top + (mount->root == "/" ? path : path.substr(mount->root.size()));
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        // Every level up to the mount, also one that is gone or hidden: a
        // name of the caller's may have split the line it was read from.
        while (true) {
            struct stat st;
            if (lstat(dir.c_str(), &st) == 0 && st.st_uid != 0)
                return dir.substr(fsRoot.size()) + " is owned by uid " +
                       std::to_string(st.st_uid);
            if (dir.size() <= top.size())
                break;
            const size_t slash = dir.rfind('/');
            if (slash == std::string::npos || slash < top.size())
                break;
            dir.resize(slash);
        }
    }
    return "";
}
