#include "workloads/kernels/kernels.h"
#include "workloads/kernels/ppc_float.h"

// Model of the paired-single kernel: A = two singles in bytes 0-7, B = two in bytes 8-15; bytes
// 16-31 are not touched.
void kr_simd_ps_kernel_portable(std::uint64_t count, std::uint8_t *buffer)
{
    float_lanes_model<2, 8>(count, buffer);
}

#ifndef KESTRUN_ASM_SIMD_PS
KESTRUN_PORTABLE_ENTRY(kr_simd_ps_kernel)
#endif
