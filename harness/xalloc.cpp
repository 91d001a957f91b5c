/*
 * Allocates 64-byte-aligned memory or ends the process, so callers need no failure branch.
 */
#include "harness/xalloc.h"

#include <cstdio>
#include <cstdlib>

void *xalloc(std::size_t size)
{
    void *block = nullptr;
    if (posix_memalign(&block, 64, size) != 0 || block == nullptr) {
        std::fprintf(stderr, "kestrun: out of memory (%zu bytes)\n", size);
        std::exit(1);
    }
    return block;
}
