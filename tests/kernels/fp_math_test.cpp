// Assembly kernel against its portable reference; skipped in a build without the assembly, where
// both names are the portable code.

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/assembled.h"
#include "workloads/kernels/kernels.h"

namespace {

TEST(fp_math_asm, matches_portable)
{
    SKIP_UNLESS_ASSEMBLED();
    for (const std::uint64_t steps : {0ULL, 1ULL, 2ULL, 3ULL, 100000ULL}) {
        EXPECT_EQ(kr_fp_math(steps), kr_fp_math_portable(steps)) << steps << " steps";
    }
}

} // namespace
