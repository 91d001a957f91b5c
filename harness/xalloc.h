#pragma once

#include <cstddef>

// 64-byte-aligned block from posix_memalign; on failure prints the out-of-memory line with the
// requested size and exits with status 1. Never returns null. Release with free().
void *xalloc(std::size_t size);
