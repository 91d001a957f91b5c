#include "workloads/kernels/kernels.h"
// TODO(pending): portable kernel
std::uint64_t kr_fp_math_portable(std::uint64_t) { return 0; }
#ifndef KESTRUN_ASM_FP_MATH
KESTRUN_PORTABLE_ENTRY(kr_fp_math)
#endif
