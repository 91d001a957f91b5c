#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "harness/catalogue.h"
#include "tests/support/backend_scope.h"
#include "workloads/fp_math.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

namespace {

constexpr std::uint64_t saturated = 0x40269021f164683eULL; // 11.281508964068163
constexpr std::uint64_t after_one_step = 0x4022c18554b350a5ULL;
constexpr std::uint64_t after_two_steps = 0x40266a344587380eULL;

struct steps_case {
    std::uint64_t steps;
    std::uint64_t expected;
};

// Before the clamps saturate the fused (portable) and unfused (kernel) clamps still agree.
const steps_case step_cases[] = {
    {0, 0},         {1, after_one_step}, {2, after_two_steps},
    {3, saturated}, {4, saturated},      {1000, saturated},
};

TEST(fp_math, portable_chain_vectors)
{
    for (const auto &c : step_cases) {
        EXPECT_EQ(fp_math_chain(c.steps), c.expected) << c.steps << " steps";
    }
}

TEST(fp_math, raw_kernel_vectors)
{
    for (const auto &c : step_cases) {
        EXPECT_EQ(kr_fp_math(c.steps), c.expected) << c.steps << " steps";
    }
}

TEST(fp_math, run_fp_in_both_suites)
{
    struct iterations_case {
        std::uint64_t iterations;
        std::uint64_t expected;
    };
    const iterations_case cases[] = {
        {0, 0},
        {1, saturated},
        {3, saturated},
        // 2^59 x 100,000 wraps to 0 steps modulo 2^64, which returns 0 like no iterations.
        {std::uint64_t{1} << 59, 0},
        // ... and one more wraps to exactly 100,000 steps.
        {(std::uint64_t{1} << 59) + 1, saturated},
    };
    for (const std::int32_t backend : {0, 1}) {
        for (const auto &c : cases) {
            EXPECT_EQ(in_suite(backend, [&] { return run_fp(c.iterations, nullptr); }), c.expected)
                << "suite " << backend << ", " << c.iterations << " iterations";
        }
    }
}

// The selects stand in for fmin(v, 2.0) and fmax(v, 1.0): same bits for every kind of operand,
// NaN included (a NaN operand yields the constant).
TEST(fp_math, selects_match_fmin_and_fmax)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double operands[] = {
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        inf,
        -inf,
        0.0,
        -0.0,
        std::numeric_limits<double>::denorm_min(),
        1.0,
        std::nextafter(1.0, 0.0),
        std::nextafter(1.0, 2.0),
        2.0,
        std::nextafter(2.0, 0.0),
        std::nextafter(2.0, 3.0),
        -2.0,
        1e300,
    };
    for (const double v : operands) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(lower_of(v, 2.0)),
                  std::bit_cast<std::uint64_t>(std::fmin(v, 2.0)))
            << "min of " << v;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(higher_of(v, 1.0)),
                  std::bit_cast<std::uint64_t>(std::fmax(v, 1.0)))
            << "max of " << v;
    }
}

} // namespace
