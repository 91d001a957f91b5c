#include "workloads/kernels/kernels.h"
// TODO(pending): portable kernel
std::uint64_t kr_chase_portable(const std::uint32_t *, std::uint64_t) { return 0; }
#ifndef KESTRUN_ASM_CHASE
KESTRUN_PORTABLE_ENTRY(kr_chase)
#endif
