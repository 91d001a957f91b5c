#include "workloads/kernels/kernels.h"
#include "workloads/kernels/ppc_float.h"
#include "workloads/simd_mix.h"

// Model of the paired-single kernel: A = two big-endian singles in bytes 0-7, B = two in bytes
// 8-15; bytes 16-31 are not touched. Each pass is A = A + B; B = B * A; A = A + B; B = B * A per
// lane, B first in the multiply as in the assembly.
void kr_simd_ps_kernel_portable(std::uint64_t count, std::uint8_t *buffer)
{
    std::uint32_t a[2], b[2];
    for (int i = 0; i < 2; ++i) {
        a[i] = load_be32(buffer + 4 * i);
        b[i] = load_be32(buffer + 8 + 4 * i);
    }
    for (std::uint64_t pass = 0; pass < count; ++pass) {
        for (int i = 0; i < 2; ++i) {
            a[i] = ppc_adds(a[i], b[i]);
            b[i] = ppc_muls(b[i], a[i]);
            a[i] = ppc_adds(a[i], b[i]);
            b[i] = ppc_muls(b[i], a[i]);
        }
    }
    for (int i = 0; i < 2; ++i) {
        store_be32(buffer + 4 * i, a[i]);
        store_be32(buffer + 8 + 4 * i, b[i]);
    }
}

#ifndef KESTRUN_ASM_SIMD_PS
KESTRUN_PORTABLE_ENTRY(kr_simd_ps_kernel)
#endif
