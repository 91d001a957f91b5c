#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "harness/runner.h"
#include "harness/workspace.h"
#include "tests/support/captured.h"
#include "tests/support/prepared_inputs.h"
#include "tests/workloads/reference_inputs.h"
#include "workloads/chase_ring.h"
#include "workloads/inputs.h"

namespace {

constexpr std::uint64_t shared_draws = 2099488; // cipher, key, simd, sort and bodies
constexpr std::uint64_t ring_draws = 524287;

// Index of the first element where the two ranges differ, or -1.
template <typename A, typename B>
long first_difference(const A *a, const B *b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<long>(i);
    return -1;
}

bool aligned64(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p) % 64 == 0;
}

TEST(generator, matches_published_splitmix64)
{
    const std::uint64_t saved = rng_state;
    rng_state = 1234567;
    const std::uint64_t expected[] = {6457827717110365317ULL, 3203168211198807973ULL,
                                      9817491932198370423ULL, 4593380528125082431ULL,
                                      16408922859458223821ULL};
    for (std::uint64_t e : expected)
        EXPECT_EQ(rng_next(), e);
    EXPECT_EQ(rng_state, 1234567 + 5 * 0x9e3779b97f4a7c15ULL);
    rng_state = saved;
}

// Two workers, prepared once and compared with the independent regeneration.
class prepared : public ::testing::Test {
  protected:
    static constexpr int records = 2;
    static reference::inputs *ref;

    static void SetUpTestSuite()
    {
        prepare_inputs_quietly(records);
        ref = new reference::inputs(reference::generate(records));
    }
    static void TearDownTestSuite()
    {
        release_workloads();
        delete ref;
        ref = nullptr;
        g_ncores = 1;
    }
};
reference::inputs *prepared::ref = nullptr;

TEST_F(prepared, shared_inputs_match_independent_generation)
{
    EXPECT_EQ(first_difference(g_corpus, ref->corpus.data(), corpus_bytes), -1) << "corpus";
    EXPECT_EQ(first_difference(g_cipher_src, ref->cipher.data(), cipher_bytes), -1) << "cipher";
    EXPECT_EQ(first_difference(g_key, ref->key.data(), key_bytes), -1) << "key";
    EXPECT_EQ(first_difference(g_simd_src, ref->simd.data(), simd_bytes), -1) << "simd";
    EXPECT_EQ(first_difference(g_sort_src, ref->sort.data(), sort_keys), -1) << "sort";
    for (std::size_t i = 0; i < body_count; ++i) {
        const body &b = g_bodies_src[i];
        const reference::body_draws &k = ref->bodies[i];
        ASSERT_EQ(b.x, static_cast<double>(k.x) / 1000.0 - 1.0) << "body " << i;
        ASSERT_EQ(b.y, static_cast<double>(k.y) / 1000.0 - 1.0) << "body " << i;
        ASSERT_EQ(b.z, static_cast<double>(k.z) / 1000.0 - 1.0) << "body " << i;
        ASSERT_EQ(b.mass, static_cast<double>(k.mass) / 1000.0 + 0.1) << "body " << i;
    }
}

// The generator only ever adds its constant, so its final state counts every draw consumed.
TEST_F(prepared, consumes_exactly_the_documented_draws)
{
    EXPECT_EQ(ref->shared_draws, shared_draws);
    EXPECT_EQ(rng_state,
              reference::state_after(ref->corpus_draws + shared_draws + records * ring_draws));
    EXPECT_EQ(rng_state, ref->final_state);
}

TEST_F(prepared, corpus_is_table_words_each_followed_by_one_separator)
{
    const auto &table = reference::corpus_words();
    const std::set<std::string> words(table.begin(), table.end());
    const std::string corpus(reinterpret_cast<const char *>(g_corpus), corpus_bytes);

    // The corpus may end in a run of spaces (a word that did not fit); before that it is tokens.
    std::size_t end = corpus.find_last_not_of(' ');
    ASSERT_NE(end, std::string::npos);
    ++end; // one past the last word letter or newline
    std::size_t p = 0, tokens = 0, newlines = 0;
    while (p < end) {
        std::size_t q = p;
        while (q < corpus_bytes && corpus[q] >= 'a' && corpus[q] <= 'z')
            ++q;
        ASSERT_TRUE(words.count(corpus.substr(p, q - p))) << "at " << p;
        ASSERT_LT(q, corpus_bytes) << "last word has no separator";
        ASSERT_TRUE(corpus[q] == ' ' || corpus[q] == '\n') << "at " << q;
        newlines += corpus[q] == '\n';
        ++tokens;
        p = q + 1;
    }
    // A trailing run longer than one space means the last word drawn did not fit; it is shorter
    // than the longest word plus its separator.
    EXPECT_LE(corpus_bytes - p, 12u);
    // One separator draw in eight gives a newline.
    EXPECT_GT(newlines * 10, tokens);
    EXPECT_LT(newlines * 6, tokens);
}

TEST_F(prepared, bodies_lie_in_range_at_rest)
{
    for (std::size_t i = 0; i < body_count; ++i) {
        const body &b = g_bodies_src[i];
        for (double v : {b.x, b.y, b.z}) {
            EXPECT_GE(v, -1.0) << "body " << i;
            EXPECT_LE(v, 0.99900000000000011) << "body " << i; // 1999/1000 - 1 rounds up
        }
        EXPECT_GE(b.mass, 0.1) << "body " << i;
        EXPECT_LE(b.mass, 0.99900000000000011) << "body " << i;
        EXPECT_EQ(b.vx, 0.0);
        EXPECT_EQ(b.vy, 0.0);
        EXPECT_EQ(b.vz, 0.0);
        EXPECT_EQ(b.pad, 0.0);
    }
}

TEST_F(prepared, workspaces_hold_copies_and_stream_arrays)
{
    for (int t = 0; t < records; ++t) {
        const workspace &ws = g_ws[t];
        EXPECT_EQ(std::memcmp(ws.cipher_work, g_cipher_src, cipher_bytes), 0) << t;
        EXPECT_EQ(std::memcmp(ws.simd_work, g_simd_src, simd_bytes), 0) << t;
        long bad = -1;
        for (std::size_t i = 0; i < stream_elements && bad < 0; ++i)
            if (ws.stream_a[i] != static_cast<float>(i % 1024) / 1024.0f ||
                ws.stream_b[i] != static_cast<float>((17 * i) % 1024) / 1024.0f ||
                ws.stream_c[i] != 0.0f)
                bad = static_cast<long>(i);
        EXPECT_EQ(bad, -1) << "record " << t;
        EXPECT_EQ(ws.stream_a[1023], 1023.0f / 1024.0f);
        EXPECT_EQ(ws.stream_a[1024], 0.0f);
        EXPECT_EQ(ws.stream_b[1], 17.0f / 1024.0f);
        EXPECT_EQ(ws.stream_b[61], 13.0f / 1024.0f);
    }
}

TEST_F(prepared, every_block_is_64_byte_aligned)
{
    EXPECT_TRUE(aligned64(g_ws));
    for (const void *p :
         {static_cast<const void *>(g_corpus), static_cast<const void *>(g_cipher_src),
          static_cast<const void *>(g_simd_src), static_cast<const void *>(g_sort_src),
          static_cast<const void *>(g_bodies_src)})
        EXPECT_TRUE(aligned64(p));
    for (int t = 0; t < records; ++t) {
        const workspace &ws = g_ws[t];
        const void *buffers[] = {ws.sieve,    ws.compress_work, ws.cipher_work, ws.simd_work,
                                 ws.bodies,   ws.sort_work,     ws.chase_ring,  ws.stream_a,
                                 ws.stream_b, ws.stream_c};
        std::set<const void *> distinct;
        for (const void *p : buffers) {
            EXPECT_TRUE(aligned64(p)) << "record " << t;
            distinct.insert(p);
        }
        EXPECT_EQ(distinct.size(), 10u);
    }
}

// Each ring is the independent Sattolo shuffle of its own 524,287 draws, and on a 32-bit target a
// slot holds the plain address of the slot that follows it.
TEST_F(prepared, rings_match_independent_shuffles)
{
    for (int t = 0; t < records; ++t) {
        const std::uint32_t *ring = g_ws[t].chase_ring;
        const std::vector<std::uint32_t> &successor = ref->successor[t];
        long bad = -1;
        for (std::size_t s = 0; s < chase_slots && bad < 0; ++s) {
            if (chase_slot_index(ring, ring[s]) != successor[s])
                bad = static_cast<long>(s);
            if (sizeof(void *) == 4 &&
                ring[s] != static_cast<std::uint32_t>(
                               reinterpret_cast<std::uintptr_t>(ring + successor[s])))
                bad = static_cast<long>(s);
        }
        EXPECT_EQ(bad, -1) << "record " << t;
    }
    EXPECT_NE(ref->successor[0], ref->successor[1]);
}

// Following the stored links from slot 0 visits every slot once and is back after 524,288 steps.
TEST_F(prepared, rings_are_single_cycles)
{
    for (int t = 0; t < records; ++t) {
        const std::uint32_t *ring = g_ws[t].chase_ring;
        std::vector<bool> seen(chase_slots);
        std::size_t s = 0;
        std::size_t steps = 0;
        do {
            ASSERT_LT(s, chase_slots);
            ASSERT_FALSE(seen[s]) << "slot " << s << " visited twice, record " << t;
            seen[s] = true;
            s = chase_slot_index(ring, ring[s]);
            ++steps;
        } while (s != 0 && steps <= chase_slots);
        EXPECT_EQ(steps, chase_slots) << "record " << t;
    }
}

// The notice, and record 0 and the shared inputs whatever the number of workers.
TEST(preparation, record_zero_does_not_depend_on_worker_count)
{
    auto digest = [] {
        std::uint64_t h = 1469598103934665603ULL;
        auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
        for (std::size_t s = 0; s < chase_slots; ++s)
            mix(chase_slot_index(g_ws[0].chase_ring, g_ws[0].chase_ring[s]));
        for (std::size_t i = 0; i < corpus_bytes; ++i)
            mix(g_corpus[i]);
        for (std::size_t i = 0; i < sort_keys; ++i)
            mix(g_sort_src[i]);
        return h;
    };

    g_ncores = 1;
    captured notice;
    prepare_workloads(notice.file);
    EXPECT_EQ(notice.str(), "\n  preparing workloads... done\n");
    const std::uint64_t one = digest();
    const std::uint64_t state_one = rng_state;
    release_workloads();

    prepare_inputs_quietly(3);
    EXPECT_EQ(digest(), one);
    // Each further record draws its own 524,287 values after those of the one before.
    EXPECT_EQ(rng_state - state_one, 2 * ring_draws * 0x9e3779b97f4a7c15ULL);
    release_workloads();
    g_ncores = 1;
}

TEST(preparation, release_frees_everything_and_clears_pointers)
{
    prepare_inputs_quietly(1);
    release_workloads();
    EXPECT_EQ(g_ws, nullptr);
    EXPECT_EQ(g_corpus, nullptr);
    EXPECT_EQ(g_cipher_src, nullptr);
    EXPECT_EQ(g_simd_src, nullptr);
    EXPECT_EQ(g_bodies_src, nullptr);
    EXPECT_EQ(g_sort_src, nullptr);
    release_workloads(); // a second release is harmless
}

// The workspace array is the first block whose size depends on the worker count: ask for more
// records than the address space holds and the out-of-memory line names the requested size.
TEST(preparation_death, out_of_memory_reports_requested_size_and_exits_1)
{
    const std::int32_t cores = sizeof(void *) == 4 ? 100000000 : 0x7fffffff;
    const std::size_t bytes = static_cast<std::size_t>(cores) * sizeof(workspace);
    void *probe = nullptr;
    if (posix_memalign(&probe, 64, bytes) == 0 && probe != nullptr) {
        std::free(probe);
        GTEST_SKIP() << "this machine grants " << bytes << " bytes";
    }
    const std::string message = "kestrun: out of memory \\(" + std::to_string(bytes) + " bytes\\)";
    EXPECT_EXIT(
        {
            g_ncores = cores;
            prepare_workloads();
        },
        ::testing::ExitedWithCode(1), message);
}

} // namespace
