// Assembly kernel against its portable reference; skipped in a build without the assembly, where
// both names are the portable code.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/kernels/test_bodies.h"
#include "tests/support/assembled.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"

namespace {

TEST(physics_asm, matches_portable_checksum_and_bodies)
{
    SKIP_UNLESS_ASSEMBLED();
    constexpr std::size_t spare = 3; // bodies past the count, which must stay untouched
    for (const std::uint64_t count : {0ULL, 1ULL, 2ULL, 17ULL, 512ULL}) {
        for (const std::uint64_t steps : {0ULL, 1ULL, 2ULL}) {
            std::vector<body> expected = make_test_bodies(count + spare);
            std::vector<body> actual = expected;
            EXPECT_EQ(kr_physics(actual.data(), count, steps),
                      kr_physics_portable(expected.data(), count, steps))
                << "count " << count << ", steps " << steps;
            EXPECT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(body)), 0)
                << "count " << count << ", steps " << steps;
        }
    }
}

} // namespace
