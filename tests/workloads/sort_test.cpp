#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "harness/catalogue.h"
#include "harness/workspace.h"
#include "tests/support/backend_scope.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/sort.h"
#include "workloads/workloads.h"

namespace {

// Straightforward hash of an already sorted array, one key per step.
std::uint64_t model_hash(const std::vector<std::uint32_t> &sorted)
{
    std::uint64_t h = 0;
    for (const std::uint32_t key : sorted) {
        h = std::rotr(h, 7) ^ std::uint64_t{key};
        h += key;
    }
    return h;
}

std::vector<std::uint32_t> random_keys(std::size_t count, std::uint64_t seed, std::uint32_t range)
{
    std::vector<std::uint32_t> keys(count);
    std::uint64_t s = seed;
    for (auto &k : keys) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const auto word = static_cast<std::uint32_t>(s >> 32);
        k = range == 0 ? word : word % range;
    }
    return keys;
}

// Both routes to a sorted, hashed array: the portable sort and hash, and the RAW kernel.
std::uint64_t portable_route(std::vector<std::uint32_t> &keys)
{
    heap_sort(keys.data(), keys.size());
    return sorted_hash(keys.data(), keys.size());
}

std::uint64_t kernel_route(std::vector<std::uint32_t> &keys)
{
    return kr_sort(keys.data(), keys.size());
}

struct named_route {
    const char *name;
    std::uint64_t (*route)(std::vector<std::uint32_t> &);
};

const named_route routes[] = {{"portable", portable_route}, {"kr_sort", kernel_route}};

TEST(sort, published_hash_vectors)
{
    struct hash_case {
        std::vector<std::uint32_t> keys;
        std::vector<std::uint32_t> sorted;
        std::uint64_t hash;
    };
    const hash_case cases[] = {
        {{1, 2}, {1, 2}, 0x0400000000000004ull},
        {{2, 1}, {1, 2}, 0x0400000000000004ull},
        {{1, 2, 3}, {1, 2, 3}, 0x0808000000000006ull},
        {{3, 1, 2}, {1, 2, 3}, 0x0808000000000006ull},
        // Unsigned comparison: 0x80000000 is the larger key.
        {{0x80000000u, 0x7fffffffu},
         {0x7fffffffu, 0x80000000u},
         model_hash({0x7fffffffu, 0x80000000u})},
        // The first step turns h = 0 into 2 x key[0].
        {{0xffffffffu}, {0xffffffffu}, 0x1fffffffeull},
        {{}, {}, 0},
    };
    for (const auto &r : routes) {
        for (const auto &c : cases) {
            auto keys = c.keys;
            EXPECT_EQ(r.route(keys), c.hash) << r.name << ", " << c.keys.size() << " keys";
            EXPECT_EQ(keys, c.sorted) << r.name;
        }
    }
}

TEST(sort, sorts_like_std_sort_at_every_small_size)
{
    // Small sizes hit every shape of the last heap level; a narrow key range forces equal
    // children and children equal to the sifted key.
    for (const auto &r : routes) {
        for (std::size_t n = 2; n <= 70; ++n) {
            for (const std::uint32_t range : {0u, 3u}) {
                auto keys = random_keys(n, n * 31 + range, range);
                auto expected = keys;
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(r.route(keys), model_hash(expected)) << r.name << ", n " << n;
                EXPECT_EQ(keys, expected) << r.name << ", n " << n;
            }
        }
    }
}

// The sift step by step as specified: the sorted result is unique, but the sequence of moves (the
// work timed) is not, and a sift's result array shows which child it took and where it stopped.
void model_sift(std::vector<std::uint32_t> &keys, std::size_t pos, std::size_t size)
{
    const std::uint32_t v = keys[pos];
    for (;;) {
        std::size_t c = 2 * pos + 1;
        if (c + 1 < size && keys[c + 1] > keys[c])
            c = c + 1;
        if (!(keys[c] > v))
            return;
        keys[pos] = keys[c];
        keys[c] = v;
        pos = c;
        if (!(2 * pos + 1 < size))
            return;
    }
}

TEST(sort, sift_takes_the_specified_path)
{
    for (std::size_t size = 2; size <= 40; ++size) {
        for (const std::uint32_t range : {0u, 2u, 3u}) {
            const auto keys = random_keys(size, size * 7 + range, range);
            for (std::size_t pos = 0; 2 * pos + 1 < size; ++pos) {
                auto got = keys;
                auto expected = keys;
                heap_sift_down(got.data(), pos, size);
                model_sift(expected, pos, size);
                EXPECT_EQ(got, expected)
                    << "size " << size << ", pos " << pos << ", range " << range;
            }
        }
    }
}

TEST(sort, hash_tail_for_counts_not_one_plus_multiple_of_five)
{
    const auto sorted = [] {
        auto k = random_keys(13, 7, 0);
        std::sort(k.begin(), k.end());
        return k;
    }();
    for (std::size_t n = 0; n <= sorted.size(); ++n) {
        const std::vector<std::uint32_t> prefix(sorted.begin(), sorted.begin() + n);
        EXPECT_EQ(sorted_hash(prefix.data(), n), model_hash(prefix)) << n;
    }
}

// run_sort over 1048576 keys set up here, on both suites.
class run_sort_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        source_ = random_keys(sort_keys, 0x5eed, 0);
        work_.assign(sort_keys, 0xa5a5a5a5u);
        saved_source_ = g_sort_src;
        g_sort_src = source_.data();
        ws_.sort_work = work_.data();
        sorted_ = source_;
        std::sort(sorted_.begin(), sorted_.end());
        expected_ = model_hash(sorted_);
    }
    void TearDown() override { g_sort_src = saved_source_; }

    std::vector<std::uint32_t> source_;
    std::vector<std::uint32_t> work_;
    std::vector<std::uint32_t> sorted_;
    workspace ws_{};
    std::uint64_t expected_ = 0;
    std::uint32_t *saved_source_ = nullptr;
    backend_scope backend_;
};

TEST_F(run_sort_test, checksum_is_the_xor_of_the_hashes)
{
    ASSERT_NE(expected_, 0u);
    for (const std::int32_t backend : {0, 1}) {
        g_c_backend = backend;
        EXPECT_EQ(run_sort(0, &ws_), 0u) << "backend " << backend;
        EXPECT_EQ(run_sort(1, &ws_), expected_) << "backend " << backend;
        EXPECT_EQ(work_, sorted_) << "backend " << backend;
        // The buffer now holds sorted keys; the next call starts again from the source.
        EXPECT_EQ(run_sort(2, &ws_), 0u) << "backend " << backend;
        EXPECT_EQ(run_sort(3, &ws_), expected_) << "backend " << backend;
        EXPECT_EQ(source_, random_keys(sort_keys, 0x5eed, 0)) << "source written";
    }
}

TEST_F(run_sort_test, leftovers_in_the_buffer_do_not_matter)
{
    for (const std::int32_t backend : {0, 1}) {
        g_c_backend = backend;
        std::fill(work_.begin(), work_.end(), 0xffffffffu);
        EXPECT_EQ(run_sort(1, &ws_), expected_) << "backend " << backend;
        std::reverse(work_.begin(), work_.end());
        EXPECT_EQ(run_sort(1, &ws_), expected_) << "backend " << backend;
    }
}

} // namespace
