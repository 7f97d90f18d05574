// The cache arena of the fuzz build. The programs serve one request per
// process and keep every arena block until it ends; the fuzz targets serve
// many, so here the blocks are freed by ArenaReset between inputs. A small
// block is a heap block of its own, so that the address sanitizer sees a
// use of a released or reset one; a large one (the user list's room for
// most databases) is mapped, as in the programs: its untouched pages cost
// nothing, where the sanitizer's heap would fill and recycle them.
#include "arena.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>

#include "fuzz_arena.h"

static const size_t kLargeBlock = size_t(256) << 10;

static std::unordered_map<void *, size_t> gBlocks;  // block, size

static size_t MappedSize(size_t size)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

void *ArenaAllocate(size_t size, size_t align)
{
    if (align > alignof(std::max_align_t))
        abort();
    void *block;
    if (size >= kLargeBlock) {
        block = mmap(nullptr, MappedSize(size), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            throw std::bad_alloc();
        ASAN_POISON_MEMORY_REGION(static_cast<char *>(block) + size, MappedSize(size) - size);
    } else {
        block = malloc(size == 0 ? 1 : size);
        if (block == nullptr)
            throw std::bad_alloc();
    }
    gBlocks.emplace(block, size);
    return block;
}

static void FreeBlock(void *block, size_t size)
{
    if (size >= kLargeBlock) {
        ASAN_UNPOISON_MEMORY_REGION(static_cast<char *>(block) + size, MappedSize(size) - size);
        munmap(block, MappedSize(size));
    } else {
        free(block);
    }
}

void ArenaRelease(void *block, size_t)
{
    auto held = gBlocks.find(block);
    if (held == gBlocks.end()) {
        fprintf(stderr, "arena: release of a block it does not hold "
                        "(a cache outlived ArenaReset)\n");
        abort();
    }
    FreeBlock(block, held->second);
    gBlocks.erase(held);
}

size_t ArenaReset()
{
    const size_t count = gBlocks.size();
    for (const auto &held : gBlocks)
        FreeBlock(held.first, held.second);
    gBlocks.clear();
    return count;
}
