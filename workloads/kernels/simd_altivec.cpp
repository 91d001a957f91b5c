#include "workloads/byte_order.h"
#include "workloads/kernels/kernels.h"

// Model of the AltiVec kernel: A = words 0-3, B = words 4-7 (big-endian); each pass is
// A += B; B ^= A; A += B; B ^= A, lane by lane, modulo 2^32.
void kr_simd_altivec_kernel_portable(std::uint64_t count, std::uint8_t *buffer)
{
    std::uint32_t a[4], b[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = load_be32(buffer + 4 * i);
        b[i] = load_be32(buffer + 16 + 4 * i);
    }
    for (std::uint64_t pass = 0; pass < count; ++pass) {
        for (int i = 0; i < 4; ++i) {
            a[i] += b[i];
            b[i] ^= a[i];
            a[i] += b[i];
            b[i] ^= a[i];
        }
    }
    for (int i = 0; i < 4; ++i) {
        store_be32(buffer + 4 * i, a[i]);
        store_be32(buffer + 16 + 4 * i, b[i]);
    }
}

#ifndef KESTRUN_ASM_SIMD_ALTIVEC
KESTRUN_PORTABLE_ENTRY(kr_simd_altivec_kernel)
#endif
