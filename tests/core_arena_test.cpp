// The cache arena: alignment, large blocks given back, and a clean
// std::bad_alloc when the address space is used up.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "arena.h"

namespace {

TEST(Arena, BlocksAreAlignedAndApart)
{
    struct Case {
        size_t size, align;
    } cases[] = {{1, 1}, {3, 1}, {5, 4}, {40, 8}, {17, 16}, {0, 8}, {300000, 16}, {3 << 20, 8}};
    std::vector<std::pair<char *, size_t>> blocks;
    for (const Case &c : cases) {
        char *block = static_cast<char *>(ArenaAllocate(c.size, c.align));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.align, 0u) << c.size;
        memset(block, 0x5A, c.size);
        blocks.emplace_back(block, c.size);
    }
    // No block overlaps another: each still holds its own bytes.
    for (size_t i = 0; i < blocks.size(); i++) {
        memset(blocks[i].first, static_cast<int>(i), blocks[i].second);
        for (size_t j = 0; j < i; j++)
            for (size_t k = 0; k < blocks[j].second; k += 4096)
                EXPECT_EQ(blocks[j].first[k], static_cast<char>(j));
    }
}

TEST(Arena, ListGrowsThroughLargeBlocks)
{
    // Grows past the size at which blocks get regions of their own and
    // old storage is unmapped.
    std::vector<uint64_t, ArenaAllocator<uint64_t>> list;
    for (uint64_t i = 0; i < 400000; i++)
        list.push_back(i * 3);
    for (uint64_t i = 0; i < list.size(); i += 997)
        ASSERT_EQ(list[i], i * 3);
    std::vector<uint64_t, ArenaAllocator<uint64_t>>().swap(list);
}

TEST(Arena, ExhaustedAddressSpaceThrowsBadAlloc)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#endif
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit limit = {256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &limit);
        int result = 1;
        try {
            ArenaAllocate(size_t(1) << 30, 8);
        } catch (const std::bad_alloc &) {
            // Small blocks are still there after a refused large one; the
            // arena fills until the limit, then refuses too.
            try {
                for (int i = 0; i < 100000; i++)
                    memset(ArenaAllocate(64 << 10, 8), 1, 64 << 10);
            } catch (const std::bad_alloc &) {
                result = 0;
            }
        }
        _exit(result);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
