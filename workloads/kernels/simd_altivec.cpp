#include "workloads/kernels/kernels.h"
// TODO(pending): portable kernel
void kr_simd_altivec_kernel_portable(std::uint64_t, std::uint8_t *) { return; }
#ifndef KESTRUN_ASM_SIMD_ALTIVEC
KESTRUN_PORTABLE_ENTRY(kr_simd_altivec_kernel)
#endif
