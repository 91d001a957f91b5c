/*
 * Checks the size estimate of an LZ match finder, first pass by pass and then through
 * run_compress. Totals worked out by hand test a slow, plain model and both passes alike; the
 * model then supplies the expected values for generated text too long to work out by hand. The
 * passes write to a table owned by the caller, which the tests hand over dirty, so a pass that
 * relied on finding it zeroed could give a wrong total.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "harness/catalogue.h"
#include "harness/workspace.h"
#include "tests/support/backend_scope.h"
#include "tests/support/lz_inputs.h"
#include "workloads/compress.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

namespace {

using pass_fn = std::uint64_t (*)(const std::uint8_t *, std::uint64_t, std::uint32_t *);

struct named_pass {
    const char *name;
    pass_fn pass;
};

// The portable pass and the RAW kernel must agree on every input.
const named_pass passes[] = {{"compress_pass", compress_pass}, {"kr_compress", kr_compress}};

// Reads four bytes as a big-endian number: 1, 2, 3, 4 gives 0x01020304. Nothing checks the range,
// so at + 3 must lie inside the input; the scan ensures this by stopping before n - 12.
std::uint32_t be_word(const std::vector<std::uint8_t> &in, std::int64_t at)
{
    std::uint32_t w = 0;
    for (int k = 0; k < 4; ++k) {
        w = w * 256 + in[static_cast<std::size_t>(at + k)];
    }
    return w;
}

// Straightforward model of the match finder: signed positions, a table of int64 positions, the
// hash as a 64-bit product reduced by division.
std::uint64_t model_estimate(const std::vector<std::uint8_t> &in)
{
    const std::int64_t n = static_cast<std::int64_t>(in.size());
    if (n <= 15) {
        return static_cast<std::uint64_t>(n) + 1;
    }
    // Zero stands both for an unused slot and for position 0. An unused slot therefore offers
    // position 0 as candidate, which counts only if it passes the distance and word tests.
    std::vector<std::int64_t> last(65536, 0);
    std::int64_t p = 0;
    std::int64_t literals_from = 0;
    std::uint64_t out = 0;
    do {
        const std::uint32_t w = be_word(in, p);
        // Keeps the upper 16 bits of the product's low 32 bits, so h always indexes the table: w =
        // 1 gives 2654435761 / 65536 = 40503. Different words can share a slot, hence the
        // comparison of the words themselves below.
        const std::uint64_t h = (std::uint64_t{w} * 2654435761u) % 4294967296u / 65536;
        const std::int64_t candidate = last[h];
        // Stored before the candidate is judged, so a rejected candidate is replaced too.
        // Positions skipped inside a match are never entered.
        last[h] = p;
        const std::int64_t distance = p - candidate;
        if (distance >= 1 && distance <= 65535 && be_word(in, candidate) == w) {
            std::int64_t length = 4;
            // A match may overlap its own source and run beyond the scan limit to the last byte.
            while (p + length < n && in[candidate + length] == in[p + length]) {
                ++length;
            }
            const std::int64_t literals = p - literals_from;
            // A match costs 3 plus the literals before it, with 1 more from 15 literals and 1 more
            // from length 19. For 500 equal bytes, one literal and a match of 499 give 3 + 1 + 1 =
            // 5, and the final 1 makes 6.
            out += 3 + literals;
            out += literals >= 15 ? 1 : 0;
            out += length >= 19 ? 1 : 0;
            p += length;
            literals_from = p;
        } else {
            ++p;
        }
    } while (p < n - 12);
    // The trailing literals get no surcharge, however long their run.
    return out + static_cast<std::uint64_t>(n - literals_from) + 1;
}

struct estimate_case {
    const char *what;
    std::vector<std::uint8_t> input;
    std::uint64_t expected;
};

// The last six cases sit in pairs on either side of a limit. At distance 65536 no match is taken,
// so the cost is the whole length plus one.
std::vector<estimate_case> hand_cases()
{
    return {
        // Candidate 0 is not below p at 0; at 1 it matches and runs to byte N - 1.
        {"500 equal bytes", std::vector<std::uint8_t>(500, 'a'), 6},
        {"no recurring 4-byte sequence", lz_inputs::byte_pairs_cycle(), 65536 + 1},
        {"match 65535 bytes back", lz_inputs::window_input(65535), 65540},
        {"match 65536 bytes back", lz_inputs::window_input(65536), 65552 + 1},
        {"match of 18 bytes", lz_inputs::match_input(18), 18},
        {"match of 19 bytes", lz_inputs::match_input(19), 19},
        {"literal run of 14", lz_inputs::literal_input(13), 3 + 14 + 13 + 1},
        {"literal run of 15", lz_inputs::literal_input(14), 3 + 15 + 1 + 13 + 1},
    };
}

TEST(compress, hand_derived_estimates)
{
    // Shared by all cases and passes without clearing, so entries left by one call are there when
    // the next begins.
    std::vector<std::uint32_t> table(65536);
    for (const auto &c : hand_cases()) {
        ASSERT_FALSE(c.input.empty()) << c.what;
        EXPECT_EQ(model_estimate(c.input), c.expected) << "model, " << c.what;
        for (const auto &p : passes) {
            EXPECT_EQ(p.pass(c.input.data(), c.input.size(), table.data()), c.expected)
                << p.name << ", " << c.what;
        }
    }
}

TEST(compress, short_inputs_are_not_scanned_and_clear_the_table)
{
    // Equal bytes would match from position 1 if these lengths were scanned.
    const std::vector<std::uint8_t> same(16, 'a');
    std::vector<std::uint32_t> table(65536);
    for (const auto &p : passes) {
        for (std::uint64_t length = 0; length <= 15; ++length) {
            // Refilled before each call, so the zeros counted afterwards can only come from that
            // call, even at length 0.
            std::fill(table.begin(), table.end(), 0xdeadbeefu);
            EXPECT_EQ(p.pass(same.data(), length, table.data()), length + 1)
                << p.name << ", length " << length;
            EXPECT_EQ(std::count(table.begin(), table.end(), 0u), 65536) << p.name;
        }
        // From 16 bytes on the pass runs: one literal, a 15-byte match to the end, plus one.
        EXPECT_EQ(p.pass(same.data(), 16, table.data()), 3 + 1 + 1u) << p.name << ", length 16";
    }
}

TEST(compress, estimates_match_the_model_on_text)
{
    std::vector<std::uint32_t> table(65536);
    // 16 is the shortest length that is scanned; 70000 goes beyond the 65535-byte match window.
    for (const std::size_t bytes : {16u, 17u, 100u, 4096u, 70000u}) {
        const auto in = lz_inputs::text(bytes, static_cast<std::uint32_t>(bytes));
        const std::uint64_t expected = model_estimate(in);
        for (const auto &p : passes) {
            EXPECT_EQ(p.pass(in.data(), in.size(), table.data()), expected)
                << p.name << ", " << bytes << " bytes";
        }
    }
}

// run_compress over a 4 MiB corpus set up here, on both suites.
class run_compress_test : public ::testing::Test {
  protected:
    // The workload reads its corpus through a global and its table through the workspace, so both
    // are pointed at the fixture's vectors, which must not be resized afterwards.
    void SetUp() override
    {
        corpus_ = lz_inputs::text(corpus_bytes, 2026);
        table_.assign(compress_table_entries, 0x5a5a5a5au);
        saved_corpus_ = g_corpus;
        g_corpus = corpus_.data();
        ws_.compress_work = table_.data();
        expected_ = model_estimate(corpus_);
    }
    // Without this, g_corpus would dangle once corpus_ is destroyed.
    void TearDown() override { g_corpus = saved_corpus_; }

    std::vector<std::uint8_t> corpus_;
    std::vector<std::uint32_t> table_;
    workspace ws_{};
    std::uint64_t expected_ = 0;
    std::uint8_t *saved_corpus_ = nullptr;
    backend_scope backend_;
};

// Three iterations must give exactly three times one, so no iteration may profit from table
// entries left by the one before. The check for a nonzero estimate keeps these comparisons from
// holding trivially.
TEST_F(run_compress_test, checksum_is_the_sum_of_the_pass_estimates)
{
    ASSERT_GT(expected_, 0u);
    for (const std::int32_t backend : {0, 1}) {
        g_c_backend = backend;
        EXPECT_EQ(run_compress(0, &ws_), 0u) << "backend " << backend;
        EXPECT_EQ(run_compress(1, &ws_), expected_) << "backend " << backend;
        EXPECT_EQ(run_compress(3, &ws_), 3 * expected_) << "backend " << backend;
    }
}

} // namespace
