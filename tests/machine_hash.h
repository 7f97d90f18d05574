// What a new password's hash must look like on this machine: the method
// that /etc/login.defs names in ENCRYPT_METHOD, else libcrypt's default.
#pragma once

#include <crypt.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "harness.h"

// "$6$" and the like; "" for DES.
inline std::string MachineHashPrefix()
{
    std::ifstream file("/etc/login.defs");
    std::string line, key, method;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        if (words >> key && key == "ENCRYPT_METHOD")
            words >> method;
    }
    const struct {
        const char *method, *prefix;
    } known[] = {{"SHA512", "$6$"}, {"SHA256", "$5$"}, {"YESCRYPT", "$y$"}, {"MD5", "$1$"},
                 {"DES", ""}};
    for (const auto &k : known)
        if (method == k.method)
            return k.prefix;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char *made = crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting);
    const std::string text = made ? made : "";
    return text.substr(0, text.find('$', 1) + 1);
}

// hash is of password, by the machine's method.
inline ::testing::AssertionResult IsMachineHash(const std::string &password,
                                                const std::string &hash)
{
    static const std::string prefix = MachineHashPrefix();
    const bool method = prefix.empty() ? hash.size() == 13 && hash[0] != '$'
                                       : hash.rfind(prefix, 0) == 0;
    if (!method)
        return ::testing::AssertionFailure() << hash << " is not of method \"" << prefix << "\"";
    if (Crypt(password, hash) != hash)
        return ::testing::AssertionFailure() << hash << " is not a hash of " << password;
    return ::testing::AssertionSuccess();
}
