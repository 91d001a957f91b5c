#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "harness/workspace.h"
#include "tests/support/backend_scope.h"
#include "tests/support/prepared_inputs.h"
#include "workloads/chase_ring.h"
#include "workloads/inputs.h"
#include "workloads/workloads.h"

// One table of values that must be the same on every host: the same binary checks it natively and
// on the big-endian target under the emulator. Digests hash values (most significant byte first),
// never memory images, so byte order cannot leak in. Another workload adds its rows to `rows`.

namespace {

struct fnv1a {
    std::uint64_t h = 1469598103934665603ULL;
    void byte(std::uint8_t b) { h = (h ^ b) * 1099511628211ULL; }
    void value(std::uint64_t v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
};

template <typename T>
std::uint64_t digest(const T *values, std::size_t n)
{
    fnv1a d;
    for (std::size_t i = 0; i < n; ++i)
        d.value(values[i], sizeof(T));
    return d.h;
}

std::uint64_t bodies_digest()
{
    fnv1a d;
    for (std::size_t i = 0; i < body_count; ++i) {
        const body &b = g_bodies_src[i];
        for (double v : {b.x, b.y, b.z, b.mass, b.vx, b.vy, b.vz, b.pad})
            d.value(std::bit_cast<std::uint64_t>(v), 8);
    }
    return d.h;
}

// The ring as the sequence of successor indices, whatever a slot stores on this host.
std::uint64_t ring_digest(int record)
{
    const std::uint32_t *ring = g_ws[record].chase_ring;
    fnv1a d;
    for (std::size_t s = 0; s < chase_slots; ++s)
        d.value(chase_slot_index(ring, ring[s]), 4);
    return d.h;
}

// The run function on record 0 in a suite.
std::uint64_t suite_run(std::int32_t backend, test_fn run, std::uint64_t iterations)
{
    return run_in_suite(backend, run, iterations, &g_ws[0]);
}

struct portability_row {
    const char *name;
    std::uint64_t (*compute)();
    std::uint64_t expected;
};

const portability_row rows[] = {
    // Generated inputs (two workers). Recorded from a native run: the point is that the
    // big-endian target agrees.
    {"corpus", [] { return digest(g_corpus, corpus_bytes); }, 0x4c305af8e716fa21ULL},
    {"cipher source", [] { return digest(g_cipher_src, cipher_bytes); }, 0xf783dad66e859715ULL},
    {"key", [] { return digest(g_key, key_bytes); }, 0x04c4216a9de3992fULL},
    {"simd source", [] { return digest(g_simd_src, simd_bytes); }, 0xcfa487ea790f0dd8ULL},
    {"sort source", [] { return digest(g_sort_src, sort_keys); }, 0x8a24a192df331d57ULL},
    {"bodies", bodies_digest, 0x16b8aa84282f98e3ULL},
    {"ring 0", [] { return ring_digest(0); }, 0x2d9552cb8c831d1fULL},
    {"ring 1", [] { return ring_digest(1); }, 0x7d02c5b6976c7b6fULL},
    // Integer workloads.
    {"run_int32 x1", [] { return suite_run(1, run_int32, 1); }, 0xf40880dfULL},
    {"run_int x1 RAW", [] { return suite_run(0, run_int, 1); }, 0x0774c71c0d5a220bULL},
    {"run_int x1 REAL", [] { return suite_run(1, run_int, 1); }, 0x0774c71c0d5a220bULL},
    // Memory workloads.
    {"run_chase x1 RAW", [] { return suite_run(0, run_chase, 1); }, 0x111f0ULL},
    {"run_chase x1 REAL", [] { return suite_run(1, run_chase, 1); }, 0x111f0ULL},
    {"run_chase x2 RAW", [] { return suite_run(0, run_chase, 2); }, 0x5cc0ULL},
    {"run_stream x3", [] { return suite_run(1, run_stream, 3); }, 0x3fe8dfd8ULL},
    // Floating point and the sieve do not read generated inputs.
    {"run_fp x1 RAW", [] { return suite_run(0, run_fp, 1); }, 0x40269021f164683eULL},
    {"run_fp x1 REAL", [] { return suite_run(1, run_fp, 1); }, 0x40269021f164683eULL},
    {"run_primes x1 RAW", [] { return suite_run(0, run_primes, 1); }, 0x245c5ULL},
    {"run_primes x1 REAL", [] { return suite_run(1, run_primes, 1); }, 0x245c5ULL},
    // Workloads over the generated inputs. The RAW extended-instructions row is left out: its
    // checksum depends on the kernel the processor selects.
    {"run_simd x1 REAL", [] { return suite_run(1, run_simd, 1); }, 0x81e3b8cbULL},
    {"run_compress x1 RAW", [] { return suite_run(0, run_compress, 1); }, 0x19a181ULL},
    {"run_compress x1 REAL", [] { return suite_run(1, run_compress, 1); }, 0x19a181ULL},
    {"run_crypto x1 RAW", [] { return suite_run(0, run_crypto, 1); }, 0xb94260faULL},
    {"run_crypto x2 REAL", [] { return suite_run(1, run_crypto, 2); }, 0x479f98e0ULL},
    {"run_physics x1 RAW", [] { return suite_run(0, run_physics, 1); }, 0x402983712f2b2634ULL},
    {"run_physics x1 REAL", [] { return suite_run(1, run_physics, 1); }, 0x402983712f2b263bULL},
    {"run_sort x1 RAW", [] { return suite_run(0, run_sort, 1); }, 0xede9c99026f10b89ULL},
    {"run_sort x1 REAL", [] { return suite_run(1, run_sort, 1); }, 0xede9c99026f10b89ULL},
};

class portability : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { prepare_inputs_quietly(2); }
    static void TearDownTestSuite() { release_prepared_inputs(); }
};

TEST_F(portability, same_values_on_every_host)
{
    for (const portability_row &row : rows) {
        const std::uint64_t got = row.compute();
        EXPECT_TRUE(got == row.expected)
            << row.name << ": expected 0x" << std::hex << row.expected << ", got 0x" << got;
    }
}

} // namespace
