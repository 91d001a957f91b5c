#include "workloads/kernels/kernels.h"
// TODO(pending): portable kernel
std::uint64_t kr_physics_portable(body *, std::uint64_t, std::uint64_t) { return 0; }
#ifndef KESTRUN_ASM_PHYSICS
KESTRUN_PORTABLE_ENTRY(kr_physics)
#endif
