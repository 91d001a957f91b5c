/*
 * Checks the SIMD mixing workload, whose real suite has one fixed result while the raw suite's
 * result depends on the kernel chosen for the machine. The first tests compare checksums and
 * buffer words with fixed vectors, and skip where the chosen path has none. The later ones follow
 * the choice itself: capability bits and a device-tree prefix select a kind, and a paired-single
 * kernel must also pass a probe before detection accepts it. A simd_fixture supplies the source
 * and work buffers, and the mixing changes the work buffer in place, so tests copy the source in
 * again before each direct kernel run that is compared with a vector.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#if defined(KESTRUN_ASM_ARCH_PPC32)
#include <sys/auxv.h>
#endif

#include "harness/catalogue.h"
#include "harness/workspace.h"
#include "tests/support/backend_scope.h"
#include "tests/sysinfo/sysinfo_fixture.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/simd_mix.h"
#include "workloads/workloads.h"

namespace {

using sysinfo_test::bytes;
using sysinfo_test::machine_tree;
using sysinfo_test::seams_at;

// Bytes (7i + 3) mod 256, so w0 = 0x030a1118 ... w7 = 0xc7ced5dc; the rest of the 256 bytes get a
// different pattern so that a copy of the wrong length shows.
struct simd_fixture {
    alignas(64) std::uint8_t source[simd_bytes];
    alignas(64) std::uint8_t work[simd_bytes];
    workspace ws{};
    // Read before the constructor body replaces g_simd_src, because member initializers run first.
    std::uint8_t *saved_source = g_simd_src;
    backend_scope backend;

    simd_fixture()
    {
        for (std::size_t i = 0; i < simd_bytes; ++i) {
            // The first 32 bytes run from 3 to 7 * 31 + 3 = 220 without wrapping; the rest count
            // down from 223 to 0.
            source[i] = static_cast<std::uint8_t>(i < 32 ? 7 * i + 3 : 255 - i);
        }
        // 0xee (238) occurs nowhere in the source pattern, so every byte that a copy misses
        // differs from the source.
        std::memset(work, 0xee, sizeof work);
        ws.simd_work = work;
        g_simd_src = source;
    }
    // g_simd_src points into this object, so it must be put back before the arrays go away.
    ~simd_fixture() { g_simd_src = saved_source; }
};

// Builds the word from single bytes, most significant first, so the expected values hold on hosts
// of either byte order.
std::uint32_t word(const std::uint8_t *buffer, int k)
{
    return (std::uint32_t{buffer[4 * k]} << 24) | (std::uint32_t{buffer[4 * k + 1]} << 16) |
           (std::uint32_t{buffer[4 * k + 2]} << 8) | buffer[4 * k + 3];
}

constexpr std::uint32_t one_step_words[8] = {0x0f93168c, 0x0bd49d03, 0x0d223678, 0x3d6e9c0c,
                                             0x31a208c1, 0xb1ae93b4, 0xc1f3e58f, 0xdb754638};
// The XOR of the eight words above, which ties the returned checksum to the buffer contents.
constexpr std::uint32_t one_step_checksum = 0xae811939;
constexpr std::uint32_t iteration_checksum = 0x48afa4d0; // 100,000 steps
// The buffer after kr_simd(1) on the AltiVec path. These words differ from the scalar ones, so the
// two paths cannot share vectors.
constexpr std::uint32_t altivec_one_pass_words[8] = {
    0x7c82a5c8, 0xcfe72254, 0x343cbde0, 0xf81129dc, 0x797cb6e0, 0xeecd7528, 0x797b0730, 0x20f2c748};

TEST(simd_mix, one_step_and_one_iteration_with_big_endian_words)
{
    simd_fixture f;
    std::memcpy(f.work, f.source, simd_bytes);
    EXPECT_EQ(simd_mix(1, f.work), one_step_checksum);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(word(f.work, k), one_step_words[k]) << "word " << k;
    }
    // The first run mixed the buffer in place, so the 100,000 steps need a fresh copy to start
    // from.
    std::memcpy(f.work, f.source, simd_bytes);
    EXPECT_EQ(simd_mix(100000, f.work), iteration_checksum);
    // Only the first 32 bytes are mixed; the tail must come through unchanged.
    EXPECT_EQ(0, std::memcmp(f.work + 32, f.source + 32, simd_bytes - 32));
}

TEST(run_simd, real_suite_copies_the_source_and_mixes_100000_steps_per_iteration)
{
    simd_fixture f;
    g_c_backend = 1;
    EXPECT_EQ(run_simd(1, &f.ws), iteration_checksum);
    // The fixture filled the tail with 0xee, so equality here shows that run_simd copied the whole
    // source and not just the 32 bytes it mixes.
    EXPECT_EQ(0, std::memcmp(f.work + 32, f.source + 32, simd_bytes - 32));

    // Every call starts again from the source, so the same count gives the same checksum.
    EXPECT_EQ(run_simd(1, &f.ws), iteration_checksum);

    // Two iterations are 200,000 consecutive steps.
    std::uint8_t expected[32];
    std::memcpy(expected, f.source, 32);
    // The steps run on without a restart in between, so the second iteration has to continue from
    // the first one's words.
    const std::uint32_t twice = simd_mix(200000, expected);
    EXPECT_EQ(run_simd(2, &f.ws), twice);
    EXPECT_EQ(0, std::memcmp(f.work, expected, 32));
}

TEST(run_simd, zero_iterations_return_zero_in_both_suites)
{
    simd_fixture f;
    g_c_backend = 1;
    EXPECT_EQ(run_simd(0, &f.ws), 0u);
    g_c_backend = 0;
    EXPECT_EQ(run_simd(0, &f.ws), 0u);
    // The kernel must return 0 by itself as well, whatever the buffer holds.
    EXPECT_EQ(kr_simd(0, f.work), 0u);
}

// The RAW entry's checksum depends on the machine's choice: it must be that of the path the
// machine detection names.
TEST(kr_simd, raw_suite_follows_the_detected_path)
{
    simd_fixture f;
    std::memcpy(f.work, f.source, simd_bytes);
    const std::uint64_t one = kr_simd(1, f.work);
    // Names the path whose vectors apply to the two checksums taken here.
    const simd_kind kind = detect_simd_kernel();

    g_c_backend = 0;
    const std::uint64_t iteration = run_simd(1, &f.ws);
    switch (kind) {
    case simd_kind::scalar:
        EXPECT_EQ(one, one_step_checksum);
        EXPECT_EQ(iteration, iteration_checksum);
        // run_simd has left the words of a full iteration in the buffer, so one pass is repeated
        // from the source before the words are compared.
        std::memcpy(f.work, f.source, 32);
        kr_simd(1, f.work);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(word(f.work, k), one_step_words[k]) << "word " << k;
        }
        break;
    case simd_kind::altivec:
        // The XOR of altivec_one_pass_words, just as the scalar checksum is the XOR of its own
        // words.
        EXPECT_EQ(one, 0xb1701010u);
        EXPECT_EQ(iteration, 0x2eaed130u);
        std::memcpy(f.work, f.source, 32);
        kr_simd(1, f.work);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(word(f.work, k), altivec_one_pass_words[k]) << "word " << k;
        }
        break;
    // Paths such as vsx and paired_single have no fixed vectors here, so the test reports a skip
    // instead of a pass.
    default:
        GTEST_SKIP() << "no independent vector for " << simd_kind_name(kind);
    }
}

TEST(kr_simd, scalar_fallback_equals_the_real_suite)
{
    simd_fixture f;
    std::memcpy(f.work, f.source, simd_bytes);
    kr_simd(1, f.work);
    const simd_kind kind = detect_simd_kernel();
    // Other kernels may rightly differ: one iteration gives 0x2eaed130 on AltiVec but 0x48afa4d0
    // in the real suite.
    if (kind != simd_kind::scalar) {
        GTEST_SKIP() << "this machine selects " << simd_kind_name(kind);
    }
    g_c_backend = 0;
    const std::uint64_t raw = run_simd(3, &f.ws);
    std::uint8_t raw_words[32];
    // Saved because the next run writes to the same work buffer.
    std::memcpy(raw_words, f.work, 32);
    g_c_backend = 1;
    EXPECT_EQ(run_simd(3, &f.ws), raw);
    // Compares raw bytes, so the fallback must also store its words in the same byte order as the
    // real suite.
    EXPECT_EQ(0, std::memcmp(f.work, raw_words, 32));
}

// Several threads may make the first call at once; each selects, and all must agree.
TEST(kr_simd, concurrent_first_calls_agree)
{
    simd_fixture f;
    constexpr int thread_count = 4;
    // Each thread mixes its own buffer and writes its own result slot, so the test needs no lock.
    alignas(64) std::uint8_t buffers[thread_count][64];
    std::uint64_t results[thread_count] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        std::memcpy(buffers[t], f.source, 32);
        // t is captured by value because the loop changes it while threads run; the arrays are
        // captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] { results[t] = kr_simd(1, buffers[t]); });
    }
    // The results may be read only after every join.
    for (auto &thread : threads) {
        thread.join();
    }
    // The one-pass checksum of the detected kernel, from a fresh buffer after the threads.
    alignas(64) std::uint8_t after[64];
    std::memcpy(after, f.source, 32);
    EXPECT_EQ(results[0], kr_simd(1, after));
    for (int t = 1; t < thread_count; ++t) {
        EXPECT_EQ(results[t], results[0]) << "thread " << t;
        EXPECT_EQ(0, std::memcmp(buffers[t], buffers[0], 32)) << "thread " << t;
    }
}

// One input to the selection and the kind it must give. bytes_read, not the string's length, says
// how much of compat counts.
struct selection_case {
    const char *what;
    unsigned long hwcap;
    const char *compat; // null: no file
    std::size_t bytes_read;
    simd_kind expected;
};

// The rows fix an order of precedence. A full nine-byte "nintendo," wins over any bits, then 0x80
// selects vsx, then 0x10000000 selects altivec, and otherwise the result is scalar. So 0xdc0065c2,
// which has 0x80 set, gives vsx, while 0xdc080000 has only the AltiVec bit of the two and gives
// altivec.
TEST(select_simd_kernel, capability_bits_and_device_tree_prefix)
{
    const selection_case cases[] = {
        {"wii, no bits", 0, "nintendo,", 9, simd_kind::paired_single},
        {"wii with VSX and AltiVec bits", 0x10000080, "nintendo,", 9, simd_kind::paired_single},
        {"wii with AltiVec bit", 0x10000000, "nintendo,", 9, simd_kind::paired_single},
        {"prefix cut to 8 bytes", 0x10000000, "nintendo", 8, simd_kind::altivec},
        {"prefix cut to 8 bytes, no bits", 0, "nintendo,", 8, simd_kind::scalar},
        {"other board", 0x10000000, "PowerBook", 9, simd_kind::altivec},
        {"capital letter", 0, "Nintendo,", 9, simd_kind::scalar},
        {"VSX and AltiVec", 0x10000080, nullptr, 0, simd_kind::vsx},
        {"VSX alone", 0x00000080, nullptr, 0, simd_kind::vsx},
        {"VSX among other bits", 0xdc000080, "fsl,p4080", 9, simd_kind::vsx},
        {"AltiVec", 0x10000000, nullptr, 0, simd_kind::altivec},
        {"7447a under QEMU", 0x18000000, nullptr, 0, simd_kind::altivec},
        {"G3 under QEMU", 0x08000000, nullptr, 0, simd_kind::scalar},
        {"7447A under Linux 6.1", 0x9c000001, "PowerMac3", 9, simd_kind::altivec},
        {"750 under Linux 6.1", 0x8c000001, "AAPL,Powe", 9, simd_kind::scalar},
        {"e500mc under Linux 6.1", 0x8c008000, "fsl,qemu-", 9, simd_kind::scalar},
        {"POWER9 under 64-bit Linux 6.1", 0xdc0065c2, "qemu,pser", 9, simd_kind::vsx},
        {"970FX under 64-bit Linux 6.1", 0xdc080000, "PowerMac3", 9, simd_kind::altivec},
        {"nothing", 0, nullptr, 0, simd_kind::scalar},
        {"empty file", 0, "", 0, simd_kind::scalar},
    };
    for (const auto &c : cases) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(c.compat);
        EXPECT_EQ(select_simd_kernel(c.hwcap, bytes, c.bytes_read), c.expected) << c.what;
    }
}

// The device tree is read below the system-inspection root: /proc first, /sys only when the
// first cannot be opened.
TEST(read_compatible_prefix, reads_at_most_nine_bytes_from_the_first_file_that_opens)
{
    const char *proc = "proc/device-tree/compatible";
    const char *sys = "sys/firmware/devicetree/base/compatible";
    machine_tree tree("");
    seams_at seams(tree, 1);
    // Exactly as long as "nintendo," and with no room for a terminator, so the contents are
    // compared by length.
    unsigned char out[9];
    EXPECT_EQ(read_compatible_prefix(out), 0u) << "no files";

    tree.apply({sys, bytes("nintendo,wii\0")});
    ASSERT_EQ(read_compatible_prefix(out), 9u) << "fallback";
    EXPECT_EQ(0, std::memcmp(out, "nintendo,", 9));
    EXPECT_EQ(select_simd_kernel(0, out, 9), simd_kind::paired_single);

    tree.apply({proc, "nintendo"});
    EXPECT_EQ(read_compatible_prefix(out), 8u)
        << "a short first file is not completed from the second";
    // Eight bytes do not make the prefix, so the capability bits decide.
    EXPECT_EQ(select_simd_kernel(0x10000000, out, 8), simd_kind::altivec);

    // An empty first file still opens, so it counts as the answer and the nine bytes in the second
    // file are not used.
    tree.apply({proc, ""});
    EXPECT_EQ(read_compatible_prefix(out), 0u);
}

// Stands in for a processor without these instructions by raising the signal an illegal
// instruction causes.
void traps(std::uint64_t, std::uint8_t *)
{
    std::raise(SIGILL);
}

// A task switch that kept only the first half of each register.
void loses_second_halves(std::uint64_t count, std::uint8_t *buffer)
{
    kr_simd_ps_kernel_portable(count, buffer);
    // Bytes 4 to 7 and 12 to 15 are the second single of each 8-byte pair; the first halves keep
    // their correct results.
    std::memset(buffer + 4, 0, 4);
    std::memset(buffer + 12, 0, 4);
}

// Returns normally with the buffer unchanged, so the probe has to look at the result and not just
// at how the child ended.
void does_nothing(std::uint64_t, std::uint8_t *) {}

// The probe runs the kernel in a child process: the paired-single model passes; a kernel that
// traps, loses a half, does nothing or writes past the two pairs fails, and this process lives on.
TEST(paired_single_probe, accepts_only_the_paired_single_arithmetic_and_survives_a_trap)
{
    EXPECT_TRUE(paired_single_probe(kr_simd_ps_kernel_portable));
    EXPECT_FALSE(paired_single_probe(traps));
    EXPECT_FALSE(paired_single_probe(loses_second_halves));
    EXPECT_FALSE(paired_single_probe(does_nothing));
    EXPECT_FALSE(paired_single_probe(kr_simd_vsx_kernel_portable));
#if defined(KESTRUN_ASM_SIMD_PS)
    // The emulator traps on every paired-single instruction.
    EXPECT_FALSE(paired_single_probe(kr_simd_ps_kernel));
#endif
}

#if defined(KESTRUN_ASM_ARCH_PPC32)
// On a "nintendo," machine whose paired singles trap, the detection keeps the scalar fallback.
TEST(detect_simd_kernel, device_tree_below_the_root_and_paired_single_probe)
{
    machine_tree tree("wii", {{"proc/device-tree/compatible", bytes("nintendo,wii\0")}});
    seams_at seams(tree, 1);
    unsigned char out[9];
    const std::size_t n = read_compatible_prefix(out);
    // Asserted first, so that the scalar result below can only come from the probe and not from a
    // prefix that was never read.
    ASSERT_EQ(select_simd_kernel(getauxval(AT_HWCAP), out, n), simd_kind::paired_single);
    EXPECT_EQ(detect_simd_kernel(), simd_kind::scalar);
}
#endif

} // namespace
