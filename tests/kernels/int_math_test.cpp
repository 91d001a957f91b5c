#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/assembled.h"
#include "workloads/kernels/kernels.h"

namespace {

// On 32-bit PowerPC kr_int_math is the assembly kernel; elsewhere the test skips.
TEST(int_math_kernel, assembly_matches_portable)
{
    SKIP_UNLESS_ASSEMBLED();
    for (std::uint64_t steps : {0, 1, 2, 3, 17, 1000, 100000})
        EXPECT_EQ(kr_int_math(steps), kr_int_math_portable(steps)) << steps << " steps";
}

} // namespace
