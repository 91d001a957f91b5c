#include <gtest/gtest.h>

#include <cstdint>

#include "workloads/kernels/kernels.h"

namespace {

// On 32-bit PowerPC kr_int_math is the assembly kernel; elsewhere this compares the portable
// kernel with itself.
TEST(int_math_kernel, assembly_matches_portable)
{
    for (std::uint64_t steps : {0, 1, 2, 3, 17, 1000, 100000})
        EXPECT_EQ(kr_int_math(steps), kr_int_math_portable(steps)) << steps << " steps";
}

} // namespace
