#include <atomic>
#include <cstdio>
#include <cstring>

#include "workloads/kernels/kernels.h"
#include "workloads/simd_mix.h"

#if defined(__powerpc__) && !defined(__powerpc64__)
#include <sys/auxv.h>
#endif

namespace {

using simd_kernel_fn = void (*)(std::uint64_t, std::uint8_t *);

constexpr unsigned long hwcap_vsx = 0x00000080;
constexpr unsigned long hwcap_altivec = 0x10000000;
constexpr unsigned char paired_single_prefix[9] = {'n', 'i', 'n', 't', 'e', 'n', 'd', 'o', ','};

// Published once per process: `kernel` first, then `detected` with release ordering, so that a
// thread that reads detected = 1 with acquire also sees the kernel. Racing first callers all
// store the same values.
std::atomic<simd_kernel_fn> kernel{nullptr};
std::atomic<int> detected{0};

simd_kernel_fn kernel_of(simd_kind kind)
{
    switch (kind) {
    case simd_kind::paired_single:
        return kr_simd_ps_kernel;
    case simd_kind::vsx:
        return kr_simd_vsx_kernel;
    case simd_kind::altivec:
        return kr_simd_altivec_kernel;
    case simd_kind::scalar:
        break;
    }
    return nullptr;
}

} // namespace

// A device tree whose first compatible entry begins with "nintendo," means paired singles,
// whatever the capability bits say; then VSX before AltiVec.
simd_kind select_simd_kernel(unsigned long hwcap, const unsigned char *compat, std::size_t n)
{
    if (compat != nullptr && n >= sizeof paired_single_prefix &&
        std::memcmp(compat, paired_single_prefix, sizeof paired_single_prefix) == 0) {
        return simd_kind::paired_single;
    }
    if ((hwcap & hwcap_vsx) != 0) {
        return simd_kind::vsx;
    }
    if ((hwcap & hwcap_altivec) != 0) {
        return simd_kind::altivec;
    }
    return simd_kind::scalar;
}

std::size_t read_compatible_prefix(const char *first, const char *fallback, unsigned char out[9])
{
    std::FILE *file = std::fopen(first, "rb");
    if (file == nullptr) {
        file = std::fopen(fallback, "rb");
    }
    if (file == nullptr) {
        return 0;
    }
    const std::size_t n = std::fread(out, 1, sizeof paired_single_prefix, file);
    std::fclose(file);
    return n;
}

simd_kind detect_simd_kernel()
{
#if defined(__powerpc__) && !defined(__powerpc64__)
    const unsigned long hwcap = getauxval(AT_HWCAP);
    unsigned char compat[sizeof paired_single_prefix];
    const std::size_t n = read_compatible_prefix("/proc/device-tree/compatible",
                                                 "/sys/firmware/devicetree/base/compatible", compat);
    return select_simd_kernel(hwcap, compat, n);
#else
    // x86 sets AT_HWCAP bits 7 and 28 on most processors; they mean nothing here.
    return select_simd_kernel(0, nullptr, 0);
#endif
}

bool kr_simd_selected(simd_kind *kind)
{
    if (detected.load(std::memory_order_acquire) == 0) {
        return false;
    }
    const simd_kernel_fn k = kernel.load(std::memory_order_relaxed);
    *kind = k == kr_simd_ps_kernel        ? simd_kind::paired_single
            : k == kr_simd_vsx_kernel     ? simd_kind::vsx
            : k == kr_simd_altivec_kernel ? simd_kind::altivec
                                          : simd_kind::scalar;
    return true;
}

// The RAW entry of the Extended Instructions row: `count` passes of the kernel selected once per
// process, or `count` steps of the integer mix when none applies (same checksum as the REAL
// suite). Returns the XOR of the eight big-endian words of the buffer afterwards.
extern "C" std::uint64_t kr_simd(std::uint64_t count, std::uint8_t *buffer)
{
    if (count == 0) {
        return 0;
    }
    if (detected.load(std::memory_order_acquire) == 0) {
        kernel.store(kernel_of(detect_simd_kernel()), std::memory_order_relaxed);
        detected.store(1, std::memory_order_release);
    }
    const simd_kernel_fn k = kernel.load(std::memory_order_relaxed);
    if (k == nullptr) {
        return simd_mix(count, buffer);
    }
    k(count, buffer);
    std::uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        sum ^= load_be32(buffer + 4 * i);
    }
    return sum;
}
