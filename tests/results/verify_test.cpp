#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "results/verification/verify.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/simd_mix.h"
#include "workloads/workloads.h"

#include "../support/prepared_inputs.h"
#include "sample_runs.h"

namespace {

using json = nlohmann::json;

class verification : public ::testing::Test {
  protected:
    // The service's inputs are made without the program's process-wide values; the program's
    // own inputs for three workers follow, to compare the short cuts with the run functions (a
    // third ring is one the service builds for the document alone).
    static void SetUpTestSuite()
    {
        shared_verification_inputs();
        measured_sample_runs();
        prepare_inputs_quietly(3);
    }
    static void TearDownTestSuite() { release_prepared_inputs(); }
};

const verification_inputs &inputs()
{
    return shared_verification_inputs();
}

submission read(const std::string &document)
{
    submission s{};
    const document_check c = read_submission(document, &s);
    EXPECT_EQ(c.status, 0) << c.reason;
    return s;
}

std::string with_checksum(const std::string &document, const char *set, int row, const char *mode,
                          std::uint64_t checksum)
{
    json d = json::parse(document);
    d["score_details"][set][row][mode]["checksum"] = std::to_string(checksum);
    return d.dump();
}

std::uint64_t stated_checksum(const std::string &document, const char *set, int row,
                              const char *mode)
{
    return std::stoull(
        json::parse(document)["score_details"][set][row][mode]["checksum"].get<std::string>());
}

// Every short cut, and every row that runs in full, against the program's run functions on one
// thread, two and three (each with its own workspace and ring), in both suites.
TEST_F(verification, short_cuts_agree_with_the_run_functions)
{
    const struct {
        int row;
        std::array<std::uint64_t, 4> counts; // 0 ends the list
    } cases[] = {
        {0, {1, 3}}, {1, {1, 2}},    {2, {1, 2, 3}},       {3, {1, 2}},
        {4, {1, 2}}, {5, {1, 3}},    {6, {1, 2, 3}},       {7, {1, 2}},
        {8, {1, 2}}, {9, {1, 2, 7}}, {10, {1, 2, 16, 20}},
    };
    for (test_set set : {test_set::raw, test_set::real}) {
        g_c_backend = static_cast<int>(set);
        for (const auto &c : cases)
            for (std::uint64_t count : c.counts) {
                if (count == 0)
                    break;
                for (std::int32_t threads : {1, 2, 3})
                    EXPECT_EQ(expected_checksum(inputs(), set, c.row, count, threads),
                              dispatch(tests[c.row].run, count, threads))
                        << test_set_name(set) << " " << tests[c.row].name << ", " << count
                        << " iterations on " << threads << " threads";
            }
    }
    g_c_backend = 0;
}

// The float models settle into a state that a pass leaves unchanged; the trace that the short
// cut keeps must give what running every pass gives.
TEST_F(verification, kernel_models_agree_with_running_every_pass)
{
    const struct {
        simd_kind kind;
        void (*model)(std::uint64_t, std::uint8_t *);
    } kernels[] = {{simd_kind::paired_single, kr_simd_ps_kernel_portable},
                   {simd_kind::vsx, kr_simd_vsx_kernel_portable},
                   {simd_kind::altivec, kr_simd_altivec_kernel_portable}};
    for (const auto &k : kernels)
        for (std::uint64_t iterations : {1, 3}) {
            alignas(64) std::uint8_t buffer[simd_bytes];
            std::memcpy(buffer, g_simd_src, simd_bytes);
            k.model(iterations * 100000, buffer);
            std::uint32_t sum = 0;
            for (int i = 0; i < 8; ++i)
                sum ^= load_be32(buffer + 4 * i);
            EXPECT_EQ(expected_checksum(inputs(), test_set::raw, 4, iterations, 1, k.kind), sum)
                << simd_kind_name(k.kind) << ", " << iterations << " iterations";
            EXPECT_EQ(expected_checksum(inputs(), test_set::raw, 4, iterations, 2, k.kind),
                      2ull * sum);
        }
}

TEST_F(verification, a_true_run_is_verified_with_the_kernel_that_ran)
{
    const verdict v = verify_submission(inputs(), read(sample_document()), verify_limits{});
    EXPECT_EQ(v.state, verify_state::verified) << v.row << ": " << v.reason;
    EXPECT_EQ(v.kernel, "scalar"); // this host's RAW suite
    EXPECT_GT(v.cpu_seconds, 0.0);

    // The same run from a processor whose RAW suite ran the AltiVec kernel.
    std::string g4 = sample_document();
    const sample_runs &runs = measured_sample_runs();
    const std::uint64_t it_multi = runs.raw_multicore[4].iterations;
    const std::uint64_t it_single = runs.raw_singlecore[4].iterations;
    g4 = with_checksum(
        g4, "raw_tests", 4, "multicore",
        expected_checksum(inputs(), test_set::raw, 4, it_multi, 2, simd_kind::altivec));
    g4 = with_checksum(
        g4, "raw_tests", 4, "singlecore",
        expected_checksum(inputs(), test_set::raw, 4, it_single, 1, simd_kind::altivec));
    const verdict altivec = verify_submission(inputs(), read(g4), verify_limits{});
    EXPECT_EQ(altivec.state, verify_state::verified) << altivec.reason;
    EXPECT_EQ(altivec.kernel, "altivec");
}

TEST_F(verification, a_changed_checksum_is_rejected_naming_the_first_row_that_disagrees)
{
    const std::string good = sample_document();
    const struct {
        const char *set;
        int row;
        const char *mode;
        const char *expected_row;
        const char *reason;
    } cases[] = {
        {"raw_tests", 3, "singlecore", "raw.primes.one",
         "raw_tests[3] Prime Numbers singlecore: the checksum is not that of"},
        {"real_tests", 0, "multicore", "real.native_integer.all",
         "real_tests[0] Native Integer Math multicore"},
        {"real_tests", 9, "multicore", "real.memory_latency.all", "on 2 threads"},
        {"raw_tests", 4, "multicore", "raw.extended_instructions.all",
         "matches none of the scalar, AltiVec, VSX and paired-single kernels"},
    };
    for (const auto &c : cases) {
        const std::uint64_t stated = stated_checksum(good, c.set, c.row, c.mode);
        const verdict v = verify_submission(
            inputs(), read(with_checksum(good, c.set, c.row, c.mode, stated + 1)), {});
        EXPECT_EQ(v.state, verify_state::rejected) << c.expected_row;
        EXPECT_EQ(v.row, c.expected_row);
        EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
        // No checksum in the reason: neither the one stated nor the one the work gives.
        EXPECT_EQ(v.reason.find(std::to_string(stated)), std::string::npos) << v.reason;
        EXPECT_EQ(v.reason.find(std::to_string(stated + 1)), std::string::npos) << v.reason;
    }

    // Two changes: the one found first is named, and the short cuts are looked at before any
    // row that runs in full.
    std::string two = with_checksum(good, "raw_tests", 1, "multicore", 1);
    two = with_checksum(two, "raw_tests", 8, "singlecore", 1);
    EXPECT_EQ(verify_submission(inputs(), read(two), {}).row, "raw.sorting.one");

    // The RAW suite runs one kernel: a single-thread figure of another kernel gives it away.
    const std::uint64_t it_single = measured_sample_runs().raw_singlecore[4].iterations;
    const verdict mixed =
        verify_submission(inputs(),
                          read(with_checksum(good, "raw_tests", 4, "singlecore",
                                             expected_checksum(inputs(), test_set::raw, 4,
                                                               it_single, 1, simd_kind::altivec))),
                          {});
    EXPECT_EQ(mixed.state, verify_state::rejected);
    EXPECT_EQ(mixed.row, "raw.extended_instructions.one");
}

TEST_F(verification, stays_within_its_limits)
{
    const submission s = read(sample_document());
    verify_limits tight;
    tight.cpu_seconds = verification_cost(s) * 0.99;
    const verdict over = verify_submission(inputs(), s, tight);
    EXPECT_EQ(over.state, verify_state::unverifiable);
    EXPECT_NE(over.reason.find("CPU-seconds; this service takes up to"), std::string::npos)
        << over.reason;
    EXPECT_EQ(over.reason, beyond_limits(s, tight));
    tight.cpu_seconds = verification_cost(s) * 1.01;
    EXPECT_EQ(verify_submission(inputs(), s, tight).state, verify_state::verified);

    verify_limits one_thread;
    one_thread.thread_limit = 1;
    const verdict wide = verify_submission(inputs(), s, one_thread);
    EXPECT_EQ(wide.state, verify_state::unverifiable);
    EXPECT_NE(wide.reason.find("2 threads"), std::string::npos) << wide.reason;

    const std::atomic<bool> stop{true};
    EXPECT_EQ(verify_submission(inputs(), s, verify_limits{}, &stop).state, verify_state::pending);
}

// The cost model is fixed: the same document costs the same on every start. It counts the rows
// that run in full, by count (with the work that two measurements share counted once), and
// nothing for the short cuts, whose price is the preparation's.
TEST_F(verification, counts_the_cost_of_a_document_from_its_counts_alone)
{
    const submission s = read(sample_document());
    const double cost = verification_cost(s);
    EXPECT_GT(cost, 0.0);
    EXPECT_EQ(verification_cost(s), cost);
    submission heavier = s;
    heavier.results[figure_index({test_set::raw, 7, thread_mode::singlecore})].iterations *= 1000;
    EXPECT_GT(verification_cost(heavier), cost + 1.0);
    submission lighter = s;
    for (measurement &m : lighter.results)
        m.iterations = 1;
    submission short_cuts_heavier = lighter;
    short_cuts_heavier.results[figure_index({test_set::real, 3, thread_mode::multicore})]
        .iterations = 1000000; // Prime Numbers: a closed form
    EXPECT_EQ(verification_cost(short_cuts_heavier), verification_cost(lighter));
    // A model that needs the float traces to settle, as both do on the program's inputs.
    alignas(64) std::uint8_t block[32];
    for (auto model : {kr_simd_ps_kernel_portable, kr_simd_vsx_kernel_portable}) {
        std::memcpy(block, g_simd_src, sizeof block);
        model(100000, block);
        std::uint8_t again[32];
        std::memcpy(again, block, sizeof block);
        model(1, again);
        EXPECT_EQ(std::memcmp(block, again, sizeof block), 0) << "a float model has not settled";
    }
}

} // namespace
