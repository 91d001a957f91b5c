#include "workloads/kernels/kernels.h"
#include "workloads/kernels/ppc_float.h"

// Model of the VSX kernel: A = four singles in bytes 0-15, B = four in bytes 16-31.
void kr_simd_vsx_kernel_portable(std::uint64_t count, std::uint8_t *buffer)
{
    float_lanes_model<4, 16>(count, buffer);
}

#ifndef KESTRUN_ASM_SIMD_VSX
KESTRUN_PORTABLE_ENTRY(kr_simd_vsx_kernel)
#endif
