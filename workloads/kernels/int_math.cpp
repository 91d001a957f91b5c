#include "workloads/kernels/kernels.h"
// TODO(pending): portable kernel
std::uint64_t kr_int_math_portable(std::uint64_t) { return 0; }
#ifndef KESTRUN_ASM_INT_MATH
KESTRUN_PORTABLE_ENTRY(kr_int_math)
#endif
