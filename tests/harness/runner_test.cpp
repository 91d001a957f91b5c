/*
 * Tests calibration, measurement and dispatch without waiting, by swapping the runner's clock and
 * thread creation for scripted ones, and checks the allocator's alignment and failure exit. The
 * fixture resets the shared counters and installs the scripted clock; each measuring test then
 * points g_script at its durations before calling run_test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "harness/runner.h"
#include "harness/xalloc.h"

namespace {

struct calibration_case {
    std::uint64_t n;
    double seconds;
    bool done;
    // Ignored when done is true.
    std::uint64_t next;
};

// From 0.001 s upwards the expected counts are n times 0.52 / seconds, with the factor held
// between 1.5 and 8, plus one. For 0.1 s that is 100 * 5.2 + 1 = 521.
TEST(calibration, growth_rule)
{
    const calibration_case cases[] = {
        {100, 0.0005, false, 800},  // too fast to judge: times 8
        {100, 0.001, false, 801},   // factor 520 clamped to 8, plus one
        {100, 0.1, false, 521},     // 5.2
        {100, 0.36, false, 151},    // 1.44 raised to 1.5
        {100, 0.39999, false, 151}, // still short: at least 1.5
        {100, 0.4, true, 0},        // exactly the minimum ends calibration
        {100, 3.0, true, 0},
    };
    for (const auto &c : cases) {
        std::uint64_t next = 0;
        EXPECT_EQ(calibration_step(c.n, c.seconds, &next), c.done) << c.seconds;
        if (!c.done) {
            EXPECT_EQ(next, c.next) << c.seconds;
        }
    }
}

// A scripted clock: every read advances by the next duration of the script, so each dispatch
// "lasts" exactly one scripted duration.
const double *g_script;
int g_reads;
// Reads come in pairs, one before and one after a dispatch. A script of 0.5, 0.6 reads as 0, 0.5,
// 0.5, 1.1, so no time passes between dispatches. This relies on exactly two reads per dispatch
// and on a script long enough for all of them, as the index is not checked.
double scripted_clock()
{
    double now = 0.0;
    for (int i = 0; i < g_reads / 2; ++i)
        now += g_script[i];
    if (g_reads % 2 == 1)
        now += g_script[g_reads / 2];
    ++g_reads;
    return now;
}

// Run functions are called on the dispatcher's worker threads too: the count must be atomic.
std::atomic<int> g_calls;
std::uint64_t counting_run(std::uint64_t iterations, workspace *)
{
    ++g_calls;
    return iterations * 7;
}

std::uint64_t drifting_run(std::uint64_t, workspace *)
{
    return ++g_calls == 3 ? 99 : 42; // the third measured run disagrees
}

workspace g_test_ws[8];

class runner : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_ws = g_test_ws;
        g_calls = 0;
        g_reads = 0;
        g_monotonic_seconds = scripted_clock;
    }
    // Puts back the real clock only; a test that replaces g_thread_create must restore it itself.
    void TearDown() override { g_monotonic_seconds = monotonic_seconds; }
};

TEST_F(runner, first_long_attempt_is_the_first_measured_run)
{
    static const double script[] = {0.5, 0.6, 0.7};
    g_script = script;
    test_def t{"t", "", counting_run, 20, 1000.0, "u"};
    run_result r{};
    run_test(&r, &t, 1);
    // Three calls, not four: the 0.5 s attempt already meets the 0.4 s minimum and is kept as a
    // measurement, so the mean covers all three durations.
    EXPECT_EQ(g_calls.load(), 3);
    EXPECT_EQ(r.iterations, 20u);
    EXPECT_DOUBLE_EQ(r.seconds, 0.6);
    EXPECT_DOUBLE_EQ(r.rate, 1.0 * 20 * 1000.0 / 0.6 / 1e6);
    EXPECT_EQ(r.checksum, 140u);
    EXPECT_EQ(r.threads, 1);
}

TEST_F(runner, grows_until_long_enough_then_averages_three_runs)
{
    static const double script[] = {0.0005, 0.1, 0.45, 0.5, 0.55};
    g_script = script;
    test_def t{"t", "", counting_run, 10, 2.0, "u"};
    run_result r{};
    run_test(&r, &t, 4);
    // 10 -> 80 (fast) -> 417 (0.52 / 0.1 = 5.2) which lasts 0.45: measured.
    EXPECT_EQ(r.iterations, 417u);
    // Two short attempts and three measured runs, each on 4 threads.
    EXPECT_EQ(g_calls.load(), 5 * 4);
    EXPECT_DOUBLE_EQ(r.seconds, (0.45 + 0.5 + 0.55) / 3.0);
    EXPECT_DOUBLE_EQ(r.rate, 4.0 * 417.0 * 2.0 / r.seconds / 1e6);
    // The checksum is that of one dispatch summed over its threads, not a total of the three runs.
    EXPECT_EQ(r.checksum, 4u * 417u * 7u);
    EXPECT_EQ(r.threads, 4);
}

TEST_F(runner, disagreeing_checksum_is_fatal)
{
    static const double script[] = {0.5, 0.5, 0.5};
    g_script = script;
    test_def t{"Sorting", "", drifting_run, 1, 1.0, "u"};
    run_result r{};
    // Every scripted duration is long enough, so the third call is also the third measured run.
    // The exit happens in a child process, which leaves this one running.
    EXPECT_EXIT(run_test(&r, &t, 1), ::testing::ExitedWithCode(2),
                "^kestrun: Sorting is non-deterministic \\(checksum 99 != 42\\)\n$");
}

std::uint64_t constant_run(std::uint64_t, workspace *)
{
    return std::uint64_t{1} << 63;
}

// Mixes the index of the workspace into the result, so a job given the wrong record, run twice or
// dropped shows up in the sum.
std::uint64_t record_run(std::uint64_t iterations, workspace *ws)
{
    return iterations * 1000 + static_cast<std::uint64_t>(ws - g_test_ws);
}

int g_creates;
int failing_third_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg)
{
    if (++g_creates == 3)
        return EAGAIN;
    return pthread_create(t, a, f, arg);
}

TEST_F(runner, dispatch_sums_with_wrap_around)
{
    EXPECT_EQ(dispatch(constant_run, 1, 4), 0u); // 4 x 2^63 mod 2^64
    EXPECT_EQ(dispatch(constant_run, 1, 1), 1ull << 63);
    EXPECT_EQ(dispatch(record_run, 5, 3), 5000u * 3 + 0 + 1 + 2); // job i gets record i
}

TEST_F(runner, failed_thread_creation_runs_the_job_inline)
{
    g_creates = 0;
    g_thread_create = failing_third_create;
    std::uint64_t sum = dispatch(record_run, 2, 7);
    g_thread_create = pthread_create;
    // Seven jobs need only six creations, because the calling thread takes one itself. The refused
    // third one must still add its share to the sum below.
    EXPECT_EQ(g_creates, 6);
    EXPECT_EQ(sum, 2000u * 7 + (0 + 1 + 2 + 3 + 4 + 5 + 6));
}

TEST(xalloc, aligned_blocks_and_fatal_failure)
{
    void *p = xalloc(100);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    free(p);
    // This is 4096 below the wrap-around point and a multiple of 64, so rounding it up to the
    // alignment cannot turn it into a small request.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() - 4095;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string start = ""; // a sanitizer's allocator warns before it returns null
#else
    const std::string start = "^";
#endif
    EXPECT_EXIT(xalloc(huge), ::testing::ExitedWithCode(1),
                start + "kestrun: out of memory \\(" + std::to_string(huge) + " bytes\\)\n$");
}

} // namespace
