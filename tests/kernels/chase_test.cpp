/*
 * Checks the pointer-chasing kernels against each other, on a tiny ring whose end position can be
 * worked out by hand and on the ring the workload really uses.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "harness/runner.h"
#include "harness/workspace.h"
#include "tests/support/assembled.h"
#include "tests/support/prepared_inputs.h"
#include "workloads/chase_ring.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"

namespace {

// 7 is one full lap of the tiny ring and 8 one step beyond it.
const std::uint64_t counts[] = {0, 1, 2, 3, 7, 8, 1000, 524288, 1000000};

// Seven slots visited 0, 3, 6, 2, 5, 1, 4 and back to 0.
TEST(chase_kernel, tiny_ring_assembly_matches_portable_and_walk)
{
    const std::size_t order[] = {0, 3, 6, 2, 5, 1, 4};
    alignas(64) std::uint32_t ring[7];
    // Each slot links to the next one in visiting order; the modulo closes the ring.
    for (std::size_t k = 0; k < 7; ++k)
        ring[order[k]] = chase_link(ring, order[(k + 1) % 7]);
    for (std::uint64_t count : counts) {
        // The result is a byte offset into 4-byte slots. For count 8, 8 % 7 = 1 selects slot 3, so
        // 12 is expected.
        const std::uint64_t expected = 4 * order[count % 7];
        EXPECT_EQ(kr_chase_portable(ring, count), expected) << count;
        if (kernels_assembled)
            EXPECT_EQ(kr_chase(ring, count), expected) << count;
    }
}

TEST(chase_kernel, prepared_ring_assembly_matches_portable)
{
    SKIP_UNLESS_ASSEMBLED();
    prepare_inputs_quietly(1);
    for (std::uint64_t count : counts)
        EXPECT_EQ(kr_chase(g_ws[0].chase_ring, count), kr_chase_portable(g_ws[0].chase_ring, count))
            << count;
    release_prepared_inputs();
}

} // namespace
