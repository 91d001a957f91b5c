// Assembly kernel against its portable reference; skipped in a build without the assembly, where
// both names are the portable code.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/assembled.h"
#include "workloads/kernels/kernels.h"

namespace {

TEST(primes_asm, matches_portable_count_and_bytes)
{
    SKIP_UNLESS_ASSEMBLED();
    constexpr std::size_t guard = 64;
    for (const std::uint64_t limit : {0ULL, 1ULL, 2ULL, 3ULL, 10ULL, 1000ULL, 2000000ULL}) {
        // Same arbitrary prior contents for both, and guard bytes past the limit.
        std::vector<std::uint8_t> expected(limit + guard), actual(limit + guard);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            expected[i] = actual[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        EXPECT_EQ(kr_primes(limit, actual.data()), kr_primes_portable(limit, expected.data()))
            << "limit " << limit;
        EXPECT_TRUE(actual == expected) << "limit " << limit;
    }
}

} // namespace
