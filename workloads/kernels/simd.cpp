#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sysinfo/sysinfo_internal.h"
#include "workloads/kernels/kernels.h"
#include "workloads/simd_mix.h"

#if defined(KESTRUN_ASM_ARCH_PPC32)
#include <sys/auxv.h>
#endif

namespace {

constexpr unsigned long hwcap_vsx = 0x00000080;
constexpr unsigned long hwcap_altivec = 0x10000000;
constexpr unsigned char paired_single_prefix[9] = {'n', 'i', 'n', 't', 'e', 'n', 'd', 'o', ','};

// Published once per process: `selected` first, then `detected` with release ordering, so that a
// thread that reads detected = 1 with acquire also sees the choice. Racing first callers all
// store the same values.
std::atomic<simd_kind> selected{simd_kind::scalar};
std::atomic<int> detected{0};

// The probe's pair of pairs, A = (1, 2) and B = (0.5, 0.25) as big-endian singles, then bytes
// that the paired-single kernel must leave alone; and what one pass makes of them: A = (2.25,
// 2.8125), B = (1.6875, 1.58203125), every value exact.
constexpr std::uint8_t probe_before[32] = {
    0x3f, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x00, 0x3e, 0x80, 0x00, 0x00,
    0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5};
constexpr std::uint8_t probe_after[32] = {
    0x40, 0x10, 0x00, 0x00, 0x40, 0x34, 0x00, 0x00, 0x3f, 0xd8, 0x00, 0x00, 0x3f, 0xca, 0x80, 0x00,
    0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5, 0x5a, 0xa5};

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

std::size_t read_compatible_prefix(unsigned char out[9])
{
    std::FILE *file = sysinfo_fopen("/proc/device-tree/compatible", "rb");
    if (file == nullptr) {
        file = sysinfo_fopen("/sys/firmware/devicetree/base/compatible", "rb");
    }
    if (file == nullptr) {
        return 0;
    }
    const std::size_t n = std::fread(out, 1, sizeof paired_single_prefix, file);
    std::fclose(file);
    return n;
}

// The child only makes system calls, runs the kernel and compares bytes, so it is safe after fork
// in a process with threads; a trap or any other death ends the child alone, and it leaves no core
// file and says nothing on standard error (where an emulator would report the trap).
bool paired_single_probe(simd_kernel_fn kernel)
{
    alignas(64) std::uint8_t buffer[32];
    std::memcpy(buffer, probe_before, sizeof buffer);
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        const rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        close(STDERR_FILENO);
        kernel(1, buffer);
        _exit(std::memcmp(buffer, probe_after, sizeof buffer) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

simd_kind detect_simd_kernel()
{
#if defined(KESTRUN_ASM_ARCH_PPC32)
    unsigned char compat[sizeof paired_single_prefix];
    const std::size_t n = read_compatible_prefix(compat);
    const simd_kind kind = select_simd_kernel(getauxval(AT_HWCAP), compat, n);
    // The device tree names the machine, not the state its boot chain left the processor in:
    // paired singles trap unless HID2 enables them, and compute nonsense unless GQR0 is zero.
    if (kind == simd_kind::paired_single && !paired_single_probe(kr_simd_ps_kernel)) {
        return simd_kind::scalar;
    }
    return kind;
#else
    // x86 sets AT_HWCAP bits 7 and 28 on most processors; they mean nothing here.
    return simd_kind::scalar;
#endif
}

const char *simd_kind_name(simd_kind kind)
{
    switch (kind) {
    case simd_kind::paired_single:
        return "paired_single";
    case simd_kind::vsx:
        return "vsx";
    case simd_kind::altivec:
        return "altivec";
    case simd_kind::scalar:
        break;
    }
    return "scalar";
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
        selected.store(detect_simd_kernel(), std::memory_order_relaxed);
        detected.store(1, std::memory_order_release);
    }
    switch (selected.load(std::memory_order_relaxed)) {
    case simd_kind::paired_single:
        kr_simd_ps_kernel(count, buffer);
        break;
    case simd_kind::vsx:
        kr_simd_vsx_kernel(count, buffer);
        break;
    case simd_kind::altivec:
        kr_simd_altivec_kernel(count, buffer);
        break;
    case simd_kind::scalar:
        return simd_mix(count, buffer);
    }
    std::uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        sum ^= load_be32(buffer + 4 * i);
    }
    return sum;
}
