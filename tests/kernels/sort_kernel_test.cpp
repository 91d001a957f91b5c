/*
 * Compares kr_sort with kr_sort_portable on the same keys, asking for an equal hash and an equal
 * array. Hand-written keys, heavily repeated keys at small sizes and long pseudo-random arrays all
 * go through expect_same_sort, which holds the comparison in one place.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/assembled.h"
#include "workloads/kernels/kernels.h"

// kr_sort against its portable reference: the hash and the sorted array.
// On PowerPC this runs the assembly; elsewhere it skips.
namespace {

std::vector<std::uint32_t> random_keys(std::size_t count, std::uint64_t seed)
{
    std::vector<std::uint32_t> keys(count);
    std::uint64_t s = seed;
    for (auto &k : keys) {
        // Multiplies and adds modulo 2^64. The key is the upper half because the low bits of such
        // a generator repeat after short periods. The same seed gives the same keys on each run.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        k = static_cast<std::uint32_t>(s >> 32);
    }
    return keys;
}

void expect_same_sort(const std::vector<std::uint32_t> &input, const std::string &what)
{
    // Both sorts write into the array they are given, so each gets its own copy.
    auto got = input;
    auto expected = input;
    const std::uint64_t hash = kr_sort(got.data(), got.size());
    EXPECT_EQ(hash, kr_sort_portable(expected.data(), expected.size())) << what;
    EXPECT_TRUE(got == expected) << what << ": arrays differ";
}

TEST(kr_sort, small_and_extreme_inputs)
{
    SKIP_UNLESS_ASSEMBLED();
    const struct {
        const char *what;
        std::vector<std::uint32_t> keys;
    } cases[] = {
        {"none", {}},
        {"one", {0xdeadbeefu}},
        {"two", {2, 1}},
        {"three", {2, 3, 1}},
        {"equal", std::vector<std::uint32_t>(37, 0x55555555u)},
        {"extremes", {0x80000000u, 0, 0xffffffffu, 0x7fffffffu, 0x80000000u, 0, 0x7fffffffu}},
        {"descending", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const auto &c : cases) {
        expect_same_sort(c.keys, c.what);
    }
}

TEST(kr_sort, every_small_size)
{
    SKIP_UNLESS_ASSEMBLED();
    // Using n as the seed gives each size its own repeatable keys.
    for (std::size_t n = 2; n <= 40; ++n) {
        auto keys = random_keys(n, n);
        for (auto &k : keys) {
            k %= 4; // equal siblings and children equal to the sifted key
        }
        expect_same_sort(keys, "n " + std::to_string(n));
    }
}

TEST(kr_sort, random_keys)
{
    SKIP_UNLESS_ASSEMBLED();
    expect_same_sort(random_keys(1000, 1), "1000 keys");
    expect_same_sort(random_keys(1048576, 2), "1048576 keys");
}

} // namespace
