#include "workloads/kernels/kernels.h"

#include "workloads/sort.h"

// The REAL suite's heapsort (left child on a tie, stop when the child is not strictly greater,
// two stores per level), then the rotate/xor/add hash of the sorted keys one key per step, as the
// assembly does it. Fewer than two keys are already sorted and are only hashed.
std::uint64_t kr_sort_portable(std::uint32_t *keys, std::uint64_t n)
{
    heap_sort(keys, n);
    std::uint64_t h = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        h = ((h >> 7) | (h << 57)) ^ keys[k];
        h += keys[k];
    }
    return h;
}

#ifndef KESTRUN_ASM_SORT
KESTRUN_PORTABLE_ENTRY(kr_sort)
#endif
