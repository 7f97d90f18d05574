// The cache arena. Regions are 2 MiB aligned and advised MADV_HUGEPAGE, so
// that a request that fills the caches takes one fault per huge page
// instead of one per 4 KiB page; where the kernel gives no huge pages
// they are ordinary pages. Regions are mapped only as they are needed.
#include "arena.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_ASAN 1
#endif

#ifdef QUORVEL_ASAN
// Blocks are unpoisoned one by one, with a poisoned gap after each.
#include <sanitizer/asan_interface.h>
static const size_t kGap = 16;
#else
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
static const size_t kGap = 0;
#endif

static const size_t kHugePage = size_t(2) << 20;
static const size_t kLargeBlock = size_t(256) << 10;  // a region of its own

static char *gNext = nullptr;  // the free part of the current region
static char *gEnd = nullptr;

static size_t RoundUp(size_t size, size_t unit)
{
    return (size + unit - 1) & ~(unit - 1);
}

// size bytes (a multiple of kHugePage) on a kHugePage boundary.
static char *MapRegion(size_t size)
{
    if (size == 0 || size > SIZE_MAX - kHugePage)
        throw std::bad_alloc();
    const size_t mapped = size + kHugePage;
    void *start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED)
        throw std::bad_alloc();
    char *first = static_cast<char *>(start);
    char *region = reinterpret_cast<char *>(
        RoundUp(reinterpret_cast<uintptr_t>(first), kHugePage));
    if (region != first)
        munmap(first, static_cast<size_t>(region - first));
    if (region + size != first + mapped)
        munmap(region + size, static_cast<size_t>(first + mapped - (region + size)));
    madvise(region, size, MADV_HUGEPAGE);  // refused: ordinary pages
    ASAN_POISON_MEMORY_REGION(region, size);
    return region;
}

void *ArenaAllocate(size_t size, size_t align)
{
    if (size >= kLargeBlock) {
        char *block = MapRegion(RoundUp(size, kHugePage));
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        return block;
    }
    if (kGap != 0 && align < 16)
        align = 16;
    uintptr_t at = RoundUp(reinterpret_cast<uintptr_t>(gNext), align);
    if (gNext == nullptr || at + size + kGap > reinterpret_cast<uintptr_t>(gEnd)) {
        gNext = MapRegion(kHugePage);
        gEnd = gNext + kHugePage;
        at = reinterpret_cast<uintptr_t>(gNext);
    }
    gNext = reinterpret_cast<char *>(at + size + kGap);
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(at), size);
    return reinterpret_cast<void *>(at);
}

void ArenaRelease(void *block, size_t size)
{
    if (size >= kLargeBlock)
        munmap(block, RoundUp(size, kHugePage));
    else
        ASAN_POISON_MEMORY_REGION(block, size);
}
