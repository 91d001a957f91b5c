/*
 * Checks the stream and chase workloads on inputs that are prepared once for the whole suite with
 * a single record, so the tests use g_ws[0] alone. Stream results are compared with a closed
 * formula for each element, and chase results with a walk over a ring that the reference generator
 * builds separately. The tests share the stream output buffer, so those that depend on its
 * starting contents fill it first.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "harness/workspace.h"
#include "tests/support/backend_scope.h"
#include "tests/support/prepared_inputs.h"
#include "tests/workloads/reference_inputs.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

namespace {

class memory : public ::testing::Test {
  protected:
    static std::vector<std::uint32_t> *successor; // ring 0, from the independent generation

    static void SetUpTestSuite()
    {
        prepare_inputs_quietly(1);
        // Only ring 0 is copied out of the generated inputs; the rest goes away with the
        // temporary.
        successor = new std::vector<std::uint32_t>(reference::generate(1).successor[0]);
    }
    static void TearDownTestSuite()
    {
        release_prepared_inputs();
        delete successor;
        successor = nullptr;
    }
};
std::vector<std::uint32_t> *memory::successor = nullptr;

// Every triad stores ((17i mod 1024) * 1025 + (i mod 1024) * 1024) / 2^20, exactly.
float triad_value(std::size_t i)
{
    // The numerator is at most 1023 * 1025 + 1023 * 1024 = 2096127, below 2^21, so a float's
    // 24-bit significand holds the quotient exactly and the tests may compare with ==. For i = 1
    // it is 17 * 1025 + 1024 = 18449.
    return static_cast<float>(static_cast<double>(((17 * i) % 1024) * 1025 + (i % 1024) * 1024) /
                              1048576.0);
}

TEST_F(memory, stream_checksums_in_both_suites)
{
    // Each row holds the bits of triad_value(104729 * iterations). For 2 iterations that is 921938
    // / 2^20, or 0x3f611520.
    const struct {
        std::uint64_t iterations;
        std::uint32_t bits;
    } cases[] = {{0, 0}, {1, 0x3f70aa90}, {2, 0x3f611520}, {16, 0x3f841480}, {20, 0x3f4a1340}};
    for (std::int32_t backend : {0, 1}) {
        backend_scope scope(backend);
        // Cleared for each suite, so the row with zero iterations, which runs first, cannot pick
        // up values stored by the suite before.
        std::fill_n(g_ws[0].stream_c, stream_elements, 0.0f);
        for (const auto &c : cases)
            EXPECT_EQ(run_stream(c.iterations, &g_ws[0]), c.bits)
                << "iterations " << c.iterations << ", backend " << backend;
    }
    EXPECT_EQ(std::bit_cast<std::uint32_t>(triad_value(104729)), 0x3f70aa90u);
    EXPECT_EQ(triad_value(1), 18449.0f / 1048576.0f);
}

TEST_F(memory, stream_writes_every_element_and_leaves_inputs)
{
    // Triad values are never negative, so an element that the run skips still holds -1 and is
    // caught.
    std::fill_n(g_ws[0].stream_c, stream_elements, -1.0f);
    run_stream(1, &g_ws[0]);
    // Holds the first wrong index, which also ends the loop, so a broken run reports one number
    // and not one failure per element.
    long bad = -1;
    for (std::size_t i = 0; i < stream_elements && bad < 0; ++i)
        if (g_ws[0].stream_c[i] != triad_value(i) ||
            g_ws[0].stream_a[i] != static_cast<float>(i % 1024) / 1024.0f ||
            g_ws[0].stream_b[i] != static_cast<float>((17 * i) % 1024) / 1024.0f)
            bad = static_cast<long>(i);
    EXPECT_EQ(bad, -1);
}

TEST_F(memory, chase_of_nothing_is_zero)
{
    for (std::int32_t backend : {0, 1}) {
        backend_scope scope(backend);
        EXPECT_EQ(run_chase(0, &g_ws[0]), 0u) << "backend " << backend;
        // An iteration is 1,000,000 loads and 1,000,000 = 2^6 * 15625, so 2^58 iterations make a
        // multiple of 2^64 and the count wraps to 0.
        EXPECT_EQ(run_chase(1ULL << 58, &g_ws[0]), 0u) << "wrapped count, backend " << backend;
    }
    EXPECT_EQ(kr_chase(g_ws[0].chase_ring, 0), 0u);
}

// The checksum is four times the index of the slot an independent walk reaches.
TEST_F(memory, chase_ends_where_an_independent_walk_ends)
{
    for (std::uint64_t iterations : {1, 3}) {
        const std::uint64_t expected = 4ULL * reference::walk(*successor, iterations * 1000000);
        for (std::int32_t backend : {0, 1}) {
            backend_scope scope(backend);
            EXPECT_EQ(run_chase(iterations, &g_ws[0]), expected)
                << "iterations " << iterations << ", backend " << backend;
        }
    }
    // The last two counts are one load short of a full turn of 524,288 slots and one past it;
    // 524289 must end where 1 does.
    for (std::uint64_t count : {1, 2, 1000, 524287, 524289}) {
        EXPECT_EQ(kr_chase(g_ws[0].chase_ring, count), 4ULL * reference::walk(*successor, count))
            << "count " << count;
    }
}

// 8,192 iterations (8.192e9 loads) are too slow to run here; they are 15,625 whole turns of a
// single cycle of 524,288 slots, and whole turns end on slot 0.
TEST_F(memory, whole_turns_end_on_slot_zero)
{
    static_assert(8192ULL * 1000000 == 15625ULL * chase_slots);
    // Checks the reference ring first, so that a failure here is told apart from one in the
    // kernel.
    EXPECT_EQ(reference::walk(*successor, chase_slots), 0u);
    for (std::uint64_t turns : {1, 2})
        EXPECT_EQ(kr_chase(g_ws[0].chase_ring, turns * chase_slots), 0u) << turns << " turns";
}

} // namespace
