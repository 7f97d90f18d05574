// Records of the passwd and group databases and the per-request caches.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "arena.h"

// A text of an account record. The bytes are copied once into the cache
// arena, with their length before them and a NUL after them; copies of a
// record copy only the pointer. Reads like a const std::string.
class AccountText {
  public:
    AccountText() = default;
    AccountText(const char *text);
    AccountText(const std::string &text);

    const char *c_str() const { return text_; }
    const char *data() const { return text_; }
    size_t size() const
    {
        uint32_t length;
        memcpy(&length, text_ - sizeof length, sizeof length);
        return length;
    }
    bool empty() const { return size() == 0; }
    operator std::string_view() const { return std::string_view(text_, size()); }
    operator std::string() const { return std::string(text_, size()); }

    // Found only where an AccountText takes part; bytes compare as
    // unsigned values, as std::string compares them.
    friend bool operator==(std::string_view a, std::string_view b) { return a.compare(b) == 0; }
    friend bool operator!=(std::string_view a, std::string_view b) { return a.compare(b) != 0; }
    friend bool operator<(std::string_view a, std::string_view b)
    {
        // Names differ early: a loop in place of a call of memcmp.
        const size_t common = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < common; i++)
            if (a[i] != b[i])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        return a.size() < b.size();
    }
    friend std::string operator+(std::string_view a, std::string_view b)
    {
        std::string sum(a);
        return sum.append(b);
    }

  private:
    explicit AccountText(std::string_view text);
    const char *text_ = kEmpty + 4;
    static const char kEmpty[];
};

struct UserRecord {
    AccountText name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    AccountText gecos;
    AccountText dir;
    AccountText shell;
};

struct GroupRecord {
    AccountText name;
    uint32_t gid = 0;
};

// Ordered maps of the caches; a name map is also searched by std::string.
template <class Key, class Record>
using AccountMap =
    std::map<Key, Record, std::less<>, ArenaAllocator<std::pair<const Key, Record>>>;

extern std::vector<UserRecord, ArenaAllocator<UserRecord>> gUserList;
extern AccountMap<AccountText, UserRecord> gUserByName;
extern AccountMap<uint32_t, UserRecord> gUserByUid;
extern AccountMap<AccountText, GroupRecord> gGroupByName;
extern AccountMap<uint32_t, GroupRecord> gGroupByGid;

void LoadUserCache();
// Stable sorts of gUserList by name (byte-wise) and by user ID.
void SortUserListByName();
void SortUserListByUid();
void LoadGroupCache();
