// Memory of the account caches: a bump arena on regions advised for huge
// pages. Blocks stay until the process ends; nothing is freed node by node.
#pragma once

#include <cstddef>
#include <new>

// size bytes aligned to align (a power of two, at most 16); throws
// std::bad_alloc when no memory can be mapped.
void *ArenaAllocate(size_t size, size_t align);
// Gives back a block of ArenaAllocate: a large one (a growing list's old
// storage) is unmapped, a small one stays until the end.
void ArenaRelease(void *block, size_t size);

// For the standard containers of the caches.
template <class T>
struct ArenaAllocator {
    using value_type = T;
    ArenaAllocator() = default;
    template <class U>
    ArenaAllocator(const ArenaAllocator<U> &) {}
    T *allocate(size_t n)
    {
        if (n > static_cast<size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T *>(ArenaAllocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T *block, size_t n) { ArenaRelease(block, n * sizeof(T)); }
};

template <class T, class U>
bool operator==(const ArenaAllocator<T> &, const ArenaAllocator<U> &)
{
    return true;
}

template <class T, class U>
bool operator!=(const ArenaAllocator<T> &, const ArenaAllocator<U> &)
{
    return false;
}
