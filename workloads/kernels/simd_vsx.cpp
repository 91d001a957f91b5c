#include "workloads/kernels/kernels.h"
#include "workloads/kernels/ppc_float.h"
#include "workloads/simd_mix.h"

// Model of the VSX kernel: A = four big-endian singles in bytes 0-15, B = four in bytes 16-31;
// each pass is A = A + B; B = B * A; A = A + B; B = B * A per lane, with B as the first operand
// of the multiply as in the assembly (it decides which NaN propagates).
void kr_simd_vsx_kernel_portable(std::uint64_t count, std::uint8_t *buffer)
{
    std::uint32_t a[4], b[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = load_be32(buffer + 4 * i);
        b[i] = load_be32(buffer + 16 + 4 * i);
    }
    for (std::uint64_t pass = 0; pass < count; ++pass) {
        for (int i = 0; i < 4; ++i) {
            a[i] = ppc_adds(a[i], b[i]);
            b[i] = ppc_muls(b[i], a[i]);
            a[i] = ppc_adds(a[i], b[i]);
            b[i] = ppc_muls(b[i], a[i]);
        }
    }
    for (int i = 0; i < 4; ++i) {
        store_be32(buffer + 4 * i, a[i]);
        store_be32(buffer + 16 + 4 * i, b[i]);
    }
}

#ifndef KESTRUN_ASM_SIMD_VSX
KESTRUN_PORTABLE_ENTRY(kr_simd_vsx_kernel)
#endif
