/*
 * Checks the prime sieve through run_primes in both suites and through kr_primes directly. The
 * count of primes is compared with known values, and the buffer left behind with trial division:
 * byte n must be 0 for a prime and 1 for anything else. Buffers start with chosen garbage, so the
 * results cannot depend on memory that happens to be clean.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "harness/catalogue.h"
#include "harness/workspace.h"
#include "tests/support/backend_scope.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

namespace {

constexpr std::uint64_t primes_below_2m = 148933;

// Needs no table, so it shares nothing with the sieve. For 2 and 3 the loop body never runs, since
// 2 * 2 > 3, and they count as prime.
bool is_prime_by_trial_division(std::uint64_t n)
{
    if (n < 2) {
        return false;
    }
    for (std::uint64_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

class primes_workload : public testing::TestWithParam<std::int32_t> {
  protected:
    // 0xa5 is neither 0 nor 1, so a byte that the sieve fails to write cannot pass for a mark.
    std::vector<std::uint8_t> sieve = std::vector<std::uint8_t>(sieve_bytes, 0xa5);
    workspace ws{};
    void SetUp() override { ws.sieve = sieve.data(); }
};

TEST_P(primes_workload, checksum_is_the_sum_of_the_counts)
{
    EXPECT_EQ(run_in_suite(GetParam(), run_primes, 0, &ws), 0u);
    EXPECT_EQ(run_in_suite(GetParam(), run_primes, 1, &ws), primes_below_2m);
    // Later iterations find the marks of the one before in the buffer and must still count 148933
    // each, 744665 in all.
    EXPECT_EQ(run_in_suite(GetParam(), run_primes, 5, &ws), 5 * primes_below_2m);
}

TEST_P(primes_workload, sieve_bytes_mark_exactly_the_non_primes)
{
    ASSERT_EQ(run_in_suite(GetParam(), run_primes, 1, &ws), primes_below_2m);
    // The largest prime below the limit and the composites after it.
    EXPECT_EQ(sieve[1999993], 0);
    for (std::size_t i = 1999994; i < sieve_bytes; ++i) {
        EXPECT_EQ(sieve[i], 1) << i;
    }
    // The low range, a range around p * p of the last sieving prime (1,409^2 = 1,985,281) and the
    // top of the buffer, checked by trial division.
    auto check_range = [&](std::uint64_t from, std::uint64_t to) {
        // A failed ASSERT returns from the lambda only, so the remaining ranges are still checked.
        for (std::uint64_t n = from; n < to; ++n) {
            ASSERT_EQ(sieve[n], is_prime_by_trial_division(n) ? 0 : 1) << n;
        }
    };
    check_range(0, 20000);
    check_range(1985281 - 2000, 1985281 + 2000);
    check_range(sieve_bytes - 3000, sieve_bytes);
}

// Runs every primes_workload test once per suite, with the suite's name in place of a bare index
// in the test name.
INSTANTIATE_TEST_SUITE_P(suites, primes_workload, testing::Values(0, 1),
                         [](const testing::TestParamInfo<std::int32_t> &info) {
                             return info.param == 0 ? std::string("raw") : std::string("real");
                         });

TEST(primes_kernel, limits_of_zero_and_one_leave_the_buffer_alone)
{
    for (const std::uint64_t limit : {0, 1}) {
        std::uint8_t buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(kr_primes(limit, buffer), 0u);
        for (const std::uint8_t b : buffer) {
            EXPECT_EQ(b, 9) << "limit " << limit;
        }
    }
}

TEST(primes_kernel, small_limits)
{
    // The limit is exclusive, so 3 counts only the prime 2. At limit 9 the bound gives 8 / 3 = 2
    // and 3 marks nothing; at 10 it gives 9 / 3 = 3, so 3 must mark 9, or the count would be 5
    // instead of 4.
    struct limit_case {
        std::uint64_t limit;
        std::uint64_t primes;
    };
    // Squares of primes and their neighbours are where the marking bound p <= (limit - 1) / p
    // turns over.
    const limit_case cases[] = {
        {2, 0},  {3, 1},   {4, 2},   {5, 2},    {9, 4},    {10, 4},   {11, 4},     {25, 9},
        {26, 9}, {49, 15}, {50, 15}, {100, 25}, {121, 30}, {122, 30}, {1000, 168}, {65537, 6542}};
    for (const auto &c : cases) {
        // 0x00 looks like a prime and 0x01 like a composite, so a kernel that relies on the old
        // contents fails with one of them; 0xff is neither.
        for (const std::uint8_t fill : {0x00, 0x01, 0xff}) {
            // The guard bytes after the limit must survive.
            std::vector<std::uint8_t> buffer(c.limit + 16, fill);
            EXPECT_EQ(kr_primes(c.limit, buffer.data()), c.primes)
                << "limit " << c.limit << ", fill " << int(fill);
            // Bytes 0 and 1 are checked too: they must be marked as non-primes, even at limit 2,
            // where the count is 0.
            for (std::uint64_t n = 0; n < c.limit; ++n) {
                ASSERT_EQ(buffer[n], is_prime_by_trial_division(n) ? 0 : 1)
                    << "limit " << c.limit << ", byte " << n;
            }
            // A stray write of 1 would be hidden by the fill 0x01 and a stray 0 by 0x00; running
            // all the fills exposes both.
            for (std::uint64_t n = c.limit; n < buffer.size(); ++n) {
                ASSERT_EQ(buffer[n], fill) << "limit " << c.limit << ", guard byte " << n;
            }
        }
    }
}

} // namespace
