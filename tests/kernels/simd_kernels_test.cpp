/*
 * Checks the portable models of the SIMD kernels against fixed answers, and where the build has
 * the hardware kernels or instructions, checks the two against each other. The AltiVec model is
 * held to known words and checksums, and the assembly is then compared with that model. The float
 * models for VSX and paired singles share one table of hand-worked lanes, laid out in the buffer
 * as each model expects. Kernels update their buffer in place, so each case starts from fresh
 * bytes. Values are compared as bit patterns, since NaN payloads and the sign of zero matter here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "workloads/kernels/kernels.h"
#include "workloads/kernels/ppc_float.h"
#include "workloads/simd_mix.h"

#if defined(KESTRUN_ASM_ARCH_PPC32)
#include <sys/auxv.h>
#endif

namespace {

// Bytes (7i + 3) mod 256 for i = 0..31: w0 = 0x030a1118 ... w7 = 0xc7ced5dc.
struct test_bytes {
    // Ordinary AltiVec loads and stores ignore the low four address bits, so the buffer must start
    // on a 16-byte boundary at least.
    alignas(64) std::uint8_t bytes[32];
    test_bytes()
    {
        for (int i = 0; i < 32; ++i) {
            bytes[i] = static_cast<std::uint8_t>(7 * i + 3);
        }
    }
    // Reads big-endian on any host, so the expected words are the same everywhere; k must be 0 to
    // 7.
    std::uint32_t word(int k) const { return load_be32(bytes + 4 * k); }
    // XOR of the eight words. It does not notice two words that change places, which is why the
    // one-pass check also compares word by word.
    std::uint32_t checksum() const
    {
        std::uint32_t sum = 0;
        for (int k = 0; k < 8; ++k) {
            sum ^= word(k);
        }
        return sum;
    }
};

TEST(altivec_model, published_vectors)
{
    const std::uint32_t one_pass[8] = {0x7c82a5c8, 0xcfe72254, 0x343cbde0, 0xf81129dc,
                                       0x797cb6e0, 0xeecd7528, 0x797b0730, 0x20f2c748};
    test_bytes t;
    kr_simd_altivec_kernel_portable(1, t.bytes);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(t.word(k), one_pass[k]) << "word " << k;
    }
    EXPECT_EQ(t.checksum(), 0xb1701010u);

    // A new object, because the first run has already changed t.
    test_bytes many;
    kr_simd_altivec_kernel_portable(100000, many.bytes);
    EXPECT_EQ(many.checksum(), 0x2eaed130u);
}

#if defined(KESTRUN_ASM_SIMD_ALTIVEC)
TEST(altivec_kernel, assembly_matches_the_model)
{
    // The kernel can be built in and still meet a processor without the unit, where its first
    // vector instruction would trap.
    if ((getauxval(AT_HWCAP) & 0x10000000) == 0) {
        GTEST_SKIP() << "no AltiVec on this processor model";
    }
    for (std::uint64_t count : {1ull, 2ull, 3ull, 100000ull}) {
        // Two separate buffers with equal bytes, one for each side.
        test_bytes model, assembly;
        kr_simd_altivec_kernel_portable(count, model.bytes);
        kr_simd_altivec_kernel(count, assembly.bytes);
        EXPECT_EQ(0, std::memcmp(model.bytes, assembly.bytes, 32)) << "count " << count;
    }
}
#endif

// Lets the table and the checks name a float by value while comparing its exact encoding.
std::uint32_t bits(float f)
{
    return std::bit_cast<std::uint32_t>(f);
}

// One lane of a float kernel: A and B before, the pass count, A and B after, worked by hand.
struct float_lane_case {
    const char *what;
    std::uint32_t a, b;
    // Whole passes; each one adds and multiplies twice.
    std::uint64_t count;
    std::uint32_t a_after, b_after;
};

// A pass performs A = A + B and B = B * A two times over. For 1 and 0.5 that gives A = 1.5, B =
// 0.75, then A = 2.25, B = 1.6875. For two negative zeros the first sum is -0 and the product +0,
// so the second sum turns A into +0. Cases given in hex are those where the exact encoding is the
// point. The first two entries must stay one-pass cases, as the lane test relies on them.
const float_lane_case float_cases[] = {
    {"1 + 0.5", bits(1.0f), bits(0.5f), 1, bits(2.25f), bits(1.6875f)},
    {"2 + 0.25", bits(2.0f), bits(0.25f), 1, bits(2.8125f), bits(1.58203125f)},
    {"two passes", bits(1.0f), bits(0.5f), 2, bits(10.58203125f), bits(70.3126373291015625f)},
    {"negative, two passes", bits(-3.0f), bits(2.0f), 2, bits(21.0f), bits(378.0f)},
    {"single rounding: 1 + 2^-24 ties to 1", bits(1.0f), bits(0x1p-24f), 1, bits(1.0f),
     bits(0x1p-24f)},
    {"overflow to infinity", 0x7f7fffff, 0x7f7fffff, 1, 0x7f800000, 0x7f800000},
    {"denormals, product underflows to +0", 0x00000001, 0x00000001, 1, 0x00000002, 0x00000000},
    {"-0 + -0", 0x80000000, 0x80000000, 1, 0x00000000, 0x00000000},
    // A NaN operand propagates quieted, the first in operand order: A in the add, B in the
    // multiply (B = B * A).
    {"signalling A, quiet B", 0x7fa00001, 0xffc00002, 1, 0x7fe00001, 0xffc00002},
    {"signalling B in the add", bits(1.0f), 0xff800001, 1, 0xffc00001, 0xffc00001},
    {"quiet A, finite B", 0x7fc12345, bits(3.0f), 1, 0x7fc12345, 0x7fc12345},
    // inf - inf is invalid: the default NaN, positive (x86-64 would give 0xffc00000).
    {"inf + -inf", 0x7f800000, 0xff800000, 1, 0x7fc00000, 0x7fc00000},
};

TEST(vsx_model, hand_worked_lanes)
{
    for (const auto &c : float_cases) {
        std::uint8_t buffer[32];
        for (int lane = 0; lane < 4; ++lane) {
            // The VSX layout keeps the four A lanes in bytes 0-15 and the four B lanes in bytes
            // 16-31; all lanes get the same case.
            store_be32(buffer + 4 * lane, c.a);
            store_be32(buffer + 16 + 4 * lane, c.b);
        }
        kr_simd_vsx_kernel_portable(c.count, buffer);
        for (int lane = 0; lane < 4; ++lane) {
            EXPECT_EQ(load_be32(buffer + 4 * lane), c.a_after) << c.what << ", lane " << lane;
            EXPECT_EQ(load_be32(buffer + 16 + 4 * lane), c.b_after) << c.what << ", lane " << lane;
        }
    }
}

TEST(ps_model, hand_worked_lanes_and_bytes_16_to_31_untouched)
{
    for (const auto &c : float_cases) {
        std::uint8_t buffer[32];
        for (int lane = 0; lane < 2; ++lane) {
            // Paired singles hold two lanes, so A takes bytes 0-7 and B bytes 8-15.
            store_be32(buffer + 4 * lane, c.a);
            store_be32(buffer + 8 + 4 * lane, c.b);
        }
        // Fills the rest with 0x8f to 0x9e, all different, so a write past the second pair is
        // detected.
        for (int i = 16; i < 32; ++i) {
            buffer[i] = static_cast<std::uint8_t>(0x7f + i);
        }
        kr_simd_ps_kernel_portable(c.count, buffer);
        for (int lane = 0; lane < 2; ++lane) {
            EXPECT_EQ(load_be32(buffer + 4 * lane), c.a_after) << c.what << ", lane " << lane;
            EXPECT_EQ(load_be32(buffer + 8 + 4 * lane), c.b_after) << c.what << ", lane " << lane;
        }
        for (int i = 16; i < 32; ++i) {
            EXPECT_EQ(buffer[i], static_cast<std::uint8_t>(0x7f + i)) << c.what << ", byte " << i;
        }
    }
}

// The lanes are independent: a buffer of mixed lanes gives each lane its own result.
TEST(float_models, lanes_do_not_interact)
{
    std::uint8_t buffer[32];
    for (int lane = 0; lane < 4; ++lane) {
        // Lane n gets case n, so neighbouring lanes hold different operands.
        store_be32(buffer + 4 * lane, float_cases[lane].a);
        store_be32(buffer + 16 + 4 * lane, float_cases[lane].b);
    }
    kr_simd_vsx_kernel_portable(1, buffer);
    // Just lanes 0 and 1 are compared: cases 2 and 3 list their results after two passes, and this
    // run makes one.
    EXPECT_EQ(load_be32(buffer + 0), float_cases[0].a_after);
    EXPECT_EQ(load_be32(buffer + 4), float_cases[1].a_after);
    EXPECT_EQ(load_be32(buffer + 16), float_cases[0].b_after);
    EXPECT_EQ(load_be32(buffer + 20), float_cases[1].b_after);
}

#if defined(KESTRUN_ASM_ARCH_PPC32)
// The models' NaN rule against the processor's own scalar single-precision add and multiply
// (paired singles follow the same rules per half): every pair of a set of special values, in both
// operand orders.
TEST(ppc_float, nan_rules_match_fadds_and_fmuls)
{
    // Zeros, ones, infinities, the largest finite value, the smallest denormal, quiet and
    // signalling NaNs of both signs, and 3. The two loops give 169 ordered pairs, so each mixed
    // pair is tried both ways round.
    const std::uint32_t values[] = {0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x7f800000,
                                    0xff800000, 0x7f7fffff, 0x00000001, 0x7fc00001, 0xffc00002,
                                    0x7f800003, 0xff800004, 0x40400000};
    for (std::uint32_t a : values) {
        for (std::uint32_t b : values) {
            const float fa = std::bit_cast<float>(a), fb = std::bit_cast<float>(b);
            float sum, product;
            // Inline assembly makes the processor do the arithmetic at run time; a plain a + b
            // could be folded by the compiler under its own NaN rules.
            asm("fadds %0,%1,%2" : "=f"(sum) : "f"(fa), "f"(fb));
            asm("fmuls %0,%1,%2" : "=f"(product) : "f"(fa), "f"(fb));
            // Compares encodings, because a NaN is unequal even to itself as a float.
            EXPECT_EQ(ppc_adds(a, b), bits(sum)) << std::hex << a << " + " << b;
            EXPECT_EQ(ppc_muls(a, b), bits(product)) << std::hex << a << " * " << b;
        }
    }
}
#endif

} // namespace
