/*
 * Measures one workload: raises the iteration count until a run lasts long enough, then repeats
 * that count and averages the times. The run that ends calibration is also the first measured one,
 * so its checksum becomes the reference for the repeats. Both clock reads go through
 * g_monotonic_seconds, and the thread count stays the same throughout.
 */
#include "harness/runner.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr double calibration_target = 0.52;
constexpr double fast_limit = 0.001;
constexpr double growth_min = 1.5;
constexpr double growth_max = 8.0;

} // namespace

double monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double (*g_monotonic_seconds)() = monotonic_seconds;

bool calibration_step(std::uint64_t n, double d, std::uint64_t *next)
{
    if (d >= minimum_test_seconds)
        return true;
    // Below a millisecond d may even be 0, so no ratio is formed from it; the count is multiplied
    // by eight instead.
    if (d < fast_limit) {
        *next = n << 3;
        return false;
    }
    // The clamp keeps each step useful but bounded. For n = 20, d = 0.39 gives 1.33, raised to
    // 1.5, so next is 31; d = 0.05 gives 10.4, cut to 8, so next is 161.
    double f = calibration_target / d;
    if (f < growth_min)
        f = growth_min;
    else if (f > growth_max)
        f = growth_max;
    *next = static_cast<std::uint64_t>(static_cast<double>(n) * f) + 1;
    return false;
}

namespace {

// Nothing but the dispatch lies between the two clock reads.
std::uint64_t timed_run(test_fn run, std::uint64_t n, std::int32_t threads, double *seconds)
{
    double start = g_monotonic_seconds();
    std::uint64_t checksum = dispatch(run, n, threads);
    double end = g_monotonic_seconds();
    *seconds = end - start;
    return checksum;
}

} // namespace

run_result *run_test(run_result *out, const test_def *test, std::int32_t threads)
{
    std::uint64_t n = test->start_iterations;
    double d = 0.0;
    std::uint64_t reference = 0;
    for (;;) {
        reference = timed_run(test->run, n, threads, &d);
        std::uint64_t next = 0;
        if (calibration_step(n, d, &next))
            break;
        n = next;
    }
    double total = d;
    for (int r = 1; r < repeats; ++r) {
        std::uint64_t checksum = timed_run(test->run, n, threads, &d);
        if (checksum != reference) {
            std::fflush(stdout);
            std::fprintf(stderr, "kestrun: %s is non-deterministic (checksum %llu != %llu)\n",
                         test->name, static_cast<unsigned long long>(checksum),
                         static_cast<unsigned long long>(reference));
            std::exit(2);
        }
        total += d;
    }
    // The divisor is written out, so it has to change together with repeats.
    double seconds = total / 3.0;
    out->rate = static_cast<double>(threads) * static_cast<double>(n) * test->work_per_iteration /
                seconds / 1e6;
    out->checksum = reference;
    out->seconds = seconds;
    out->iterations = n;
    out->threads = threads;
    return out;
}
