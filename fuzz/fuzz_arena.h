// The resettable cache arena of the fuzz build (fuzz/arena.cpp).
#pragma once

#include <cstddef>

// Frees every block still held; returns how many there were. The caches
// must be empty first: nothing may refer to a block afterwards.
size_t ArenaReset();
