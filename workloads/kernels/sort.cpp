#include "workloads/kernels/kernels.h"
// TODO(pending): portable kernel
std::uint64_t kr_sort_portable(std::uint32_t *, std::uint64_t) { return 0; }
#ifndef KESTRUN_ASM_SORT
KESTRUN_PORTABLE_ENTRY(kr_sort)
#endif
