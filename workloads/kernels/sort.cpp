#include "workloads/kernels/kernels.h"

#include "workloads/sort.h"

// The REAL suite's heapsort and hash: the assembly makes the same moves and hashes one key per
// step, which gives the same value. Fewer than two keys are already sorted and are only hashed.
std::uint64_t kr_sort_portable(std::uint32_t *keys, std::uint64_t n)
{
    heap_sort(keys, n);
    return sorted_hash(keys, n);
}

#ifndef KESTRUN_ASM_SORT
KESTRUN_PORTABLE_ENTRY(kr_sort)
#endif
