/*
 * Pins the order and contents of the benchmark table and checks how a result becomes the displayed
 * figure. The expected names and functions are written out by hand, so a row that is moved,
 * renamed or wired to another function fails at its index.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "workloads/workloads.h"

TEST(catalogue, has_the_eleven_rows_in_order)
{
    const char *names[test_count] = {"Native Integer Math",
                                     "Wide Integer Math",
                                     "Floating Point Math",
                                     "Prime Numbers",
                                     "Extended Instructions",
                                     "Compression",
                                     "Encryption",
                                     "Physics",
                                     "Sorting",
                                     "Memory Latency",
                                     "Memory Bandwidth"};
    const test_fn runs[test_count] = {run_int32, run_int,      run_fp,     run_primes,
                                      run_simd,  run_compress, run_crypto, run_physics,
                                      run_sort,  run_chase,    run_stream};
    std::size_t longest_name = 0, longest_unit = 0;
    for (int i = 0; i < test_count; ++i) {
        EXPECT_STREQ(tests[i].name, names[i]);
        EXPECT_EQ(tests[i].run, runs[i]) << i;
        longest_name = std::max(longest_name, std::strlen(tests[i].name));
        longest_unit = std::max(longest_unit, std::strlen(tests[i].unit));
    }
    // "Extended Instructions" sets this width: 8 + 1 + 12 characters. A longer name or unit fails
    // here even if its row is otherwise right.
    EXPECT_EQ(longest_name, 21u);
    EXPECT_EQ(longest_unit, 10u);
    EXPECT_STREQ(ids[4], "extended_instructions");
    EXPECT_STREQ(ids[10], "memory_bandwidth");
    EXPECT_EQ(tests[8].work_per_iteration, 20971520.0);
    EXPECT_EQ(tests[10].start_iterations, 16u);
}

TEST(catalogue, display_metric_is_the_rate_except_latency_in_ns_per_access)
{
    // Compression: 1 thread, 10 iterations in 0.5 s.
    run_result compression{1 * 10 * 4194304 / 0.5 / 1e6, 0, 0.5, 10, 1};
    EXPECT_NEAR(compression.rate, 83.886, 0.001);
    EXPECT_EQ(display_metric(compression, tests[5]), compression.rate);

    // Memory latency: the thread count does not enter.
    run_result latency{64.0, 0, 0.5, 4, 8};
    // 8 threads times 4 iterations in 0.5 s at 64 million per second means a million accesses per
    // iteration, so each thread makes 4 million in 0.5 s, or 125 ns each. Inverting the combined
    // rate would give 15.625.
    EXPECT_DOUBLE_EQ(display_metric(latency, tests[9]), 125.0);
}
