// Whole-program check of the extended-instructions selection: prints what the selection rules make
// of this machine's capability bits and device tree, what the machine detection settles on once
// the paired-single probe has run, and then lets kr_simd choose and run one pass or step on the
// standard test bytes and prints its checksum, which tells the kernels apart.

#include <cstdint>
#include <cstdio>

#include <sys/auxv.h>

#include "workloads/kernels/kernels.h"

int main()
{
    unsigned char compat[9];
    const std::size_t n = read_compatible_prefix(compat);
    std::printf("rules %s\n", simd_kind_name(select_simd_kernel(getauxval(AT_HWCAP), compat, n)));
    std::printf("detected %s\n", simd_kind_name(detect_simd_kernel()));
    std::fflush(stdout);

    alignas(64) static std::uint8_t buffer[32];
    for (int i = 0; i < 32; ++i) {
        buffer[i] = static_cast<std::uint8_t>(7 * i + 3);
    }
    const std::uint64_t checksum = kr_simd(1, buffer);
    std::printf("kr_simd checksum %08llx\n", static_cast<unsigned long long>(checksum));
    return 0;
}
