#include "workloads/chase_ring.h"
#include "workloads/kernels/kernels.h"

// `count` dependent loads around the ring starting at its first slot; returns the byte offset of
// the slot reached (0 for no loads). The reference for ppc32/chase.S.
std::uint64_t kr_chase_portable(const std::uint32_t *ring, std::uint64_t count)
{
    return chase_walk(ring, count);
}

#ifndef KESTRUN_ASM_CHASE
KESTRUN_PORTABLE_ENTRY(kr_chase)
#endif
