// Runs the VSX kernel's loop body in 64-bit mode (qemu-ppc64 -cpu power7; there is no 32-bit
// POWER7 model) and compares the buffer with the portable model after several pass counts, for
// the standard test bytes, hand-picked special values and pseudo-random bit patterns.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "workloads/kernels/kernels.h"
#include "workloads/simd_mix.h"

// Works on the buffer in place and takes its count in a single 64-bit register, unlike the
// register pair of the 32-bit ABI.
extern "C" void vsx_kernel_test64(std::uint64_t count, std::uint8_t *buffer);

namespace {

// Counts differing words over all inputs and pass counts, and decides the exit status.
int failures = 0;

void compare(const char *what, const std::uint8_t source[32])
{
    // The small counts show at which pass a difference first appears; the large one lets rare
    // differences build up.
    for (std::uint64_t count : {1ull, 2ull, 3ull, 100000ull}) {
        // Both sides update their buffer in place, so each count starts again from two fresh
        // copies of source.
        alignas(16) std::uint8_t model[32], kernel[32];
        std::memcpy(model, source, 32);
        std::memcpy(kernel, source, 32);
        kr_simd_vsx_kernel_portable(count, model);
        vsx_kernel_test64(count, kernel);
        for (int k = 0; k < 8; ++k) {
            const std::uint32_t m = load_be32(model + 4 * k), v = load_be32(kernel + 4 * k);
            if (m != v) {
                std::printf("%s, count %llu, word %d: kernel %08x, model %08x\n", what,
                            static_cast<unsigned long long>(count), k, v, m);
                ++failures;
            }
        }
    }
}

void compare_words(const char *what, const std::uint32_t words[8])
{
    std::uint8_t bytes[32];
    for (int k = 0; k < 8; ++k) {
        store_be32(bytes + 4 * k, words[k]);
    }
    compare(what, bytes);
}

} // namespace

int main()
{
    std::uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) {
        bytes[i] = static_cast<std::uint8_t>(7 * i + 3);
    }
    compare("test bytes", bytes);

    // Lanes: A in words 0-3, B in words 4-7.
    const std::uint32_t nan_order[8] = {0x7fa00001, 0x3f800000, 0x7fc12345, 0x7f800000,
                                        0xffc00002, 0xff800001, 0x40400000, 0xff800000};
    // By lane: signalling NaN with quiet NaN, 1 with a signalling NaN, quiet NaN with 3, and
    // infinity with minus infinity.
    compare_words("NaN order and inf - inf", nan_order);
    const std::uint32_t edges[8] = {0x7f7fffff, 0x00000001, 0x80000000, 0x3f800000,
                                    0x7f7fffff, 0x00000001, 0x80000000, 0x33800000};
    // The last lane adds 2^-24 to 1, a tie that rounds back to 1.
    compare_words("overflow, denormals, zeros, rounding", edges);
    const std::uint32_t invalid_product[8] = {0x00000000, 0xff800000, 0x7f800000, 0x80000000,
                                              0x7f800000, 0x7f800000, 0x00000000, 0x00000000};
    // In lane 2 the sum of infinity and 0 stays infinite, and B = 0 is then multiplied by it.
    compare_words("inf * 0", invalid_product);

    // A fixed seed repeats the same bytes on each run, so a reported round can be reproduced.
    std::uint64_t state = 0x243f6a8885a308d3ull;
    for (int round = 0; round < 16; ++round) {
        for (int i = 0; i < 32; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // Takes the top byte, because the low bits of a generator modulo 2^64 repeat after
            // short periods.
            bytes[i] = static_cast<std::uint8_t>(state >> 56);
        }
        char what[32];
        std::snprintf(what, sizeof what, "pseudo-random %d", round);
        compare(what, bytes);
    }

    std::printf("%s: %d mismatching words\n", failures == 0 ? "ok" : "FAILED", failures);
    // A non-zero status lets a calling script see the failure without reading the output.
    return failures == 0 ? 0 : 1;
}
