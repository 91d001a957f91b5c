/*
 * Pins the integer workloads and their kernel to fixed checksums at three levels: the kernel by
 * step count, the run functions by iteration count, and the dispatcher by thread count. The run
 * functions must give the same values in both suites, which a backend_scope selects for one pass
 * of the loop. The last test points the global g_ws at its own records and puts the old pointer
 * back at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "harness/workspace.h"
#include "tests/support/backend_scope.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

namespace {

struct int_case {
    std::uint64_t iterations;
    // Expected from run_int32, which is not 0 even for zero iterations; run_int does give 0 there.
    std::uint64_t native;
    std::uint64_t wide;
};

// 2^59 iterations wrap the step count to 0.
const int_case int_cases[] = {
    {0, 0x90fa83fe, 0},
    {1, 0xf40880df, 0x0774c71c0d5a220bULL},
    {1ULL << 59, 0x90fa83fe, 0},
};

TEST(int_math, native_integer_vectors_in_both_suites)
{
    for (std::int32_t backend : {0, 1}) {
        backend_scope scope(backend);
        for (const auto &c : int_cases)
            EXPECT_EQ(run_int32(c.iterations, nullptr), c.native)
                << "iterations " << c.iterations << ", backend " << backend;
    }
}

TEST(int_math, wide_integer_vectors_in_both_suites)
{
    for (std::int32_t backend : {0, 1}) {
        backend_scope scope(backend);
        for (const auto &c : int_cases)
            EXPECT_EQ(run_int(c.iterations, nullptr), c.wide)
                << "iterations " << c.iterations << ", backend " << backend;
    }
}

TEST(int_math, kernel_step_vectors)
{
    const struct {
        std::uint64_t steps, checksum;
    } cases[] = {
        {0, 0},
        {1, 0xecf2c5b1a6725fddULL},
        {2, 0x4eb60a2dac7d3f91ULL},
        {1000, 0x85c6607bff42080fULL},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kr_int_math(c.steps), c.checksum) << "kr_int_math " << c.steps;
        // The portable kernel is held to the same constants rather than to the other kernel's
        // result, so a mistake common to both still shows.
        EXPECT_EQ(kr_int_math_portable(c.steps), c.checksum) << "portable " << c.steps;
    }
}

// Neither workload reads its workspace; on t threads the dispatcher sums t equal checksums.
TEST(int_math, results_ignore_workspace_and_add_up_over_threads)
{
    workspace records[3] = {};
    workspace *saved = g_ws;
    g_ws = records;
    for (std::int32_t backend : {0, 1}) {
        backend_scope scope(backend);
        EXPECT_EQ(run_int32(1, &records[2]), 0xf40880dfu);
        EXPECT_EQ(run_int(1, &records[1]), 0x0774c71c0d5a220bULL);
        // The sum 3 * 0xf40880df = 0x2dc19829d needs more than 32 bits, so the dispatcher has to
        // add in 64 bits.
        EXPECT_EQ(dispatch(run_int32, 1, 3), 3 * 0xf40880dfULL);
        EXPECT_EQ(dispatch(run_int, 1, 3), 3 * 0x0774c71c0d5a220bULL);
    }
    g_ws = saved;
}

} // namespace
