// Assembly kernel against its portable reference (on a host without the assembly both names are
// the portable code, which keeps the table honest but proves nothing more).

#include <gtest/gtest.h>

#include <cstdint>

#include "workloads/kernels/kernels.h"

namespace {

TEST(fp_math_asm, matches_portable)
{
    for (const std::uint64_t steps : {0ULL, 1ULL, 2ULL, 3ULL, 100000ULL}) {
        EXPECT_EQ(kr_fp_math(steps), kr_fp_math_portable(steps)) << steps << " steps";
    }
}

} // namespace
