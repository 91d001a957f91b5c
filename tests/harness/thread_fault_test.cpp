// Thread creation failing in the dispatcher: every job then runs on the calling thread, with its
// own workspace, and a measurement completes with the same checksums as with real workers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "harness/workspace.h"
#include "tests/support/backend_scope.h"
#include "tests/support/prepared_inputs.h"
#include "workloads/inputs.h"
#include "workloads/workloads.h"

namespace {

int g_refused;
int refusing_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    ++g_refused;
    return EAGAIN;
}

// Cheap rows; the pointer chase (row 9) has a different ring in every workspace, so a job run on
// the wrong record would change the sum.
constexpr int rows[] = {0, 3, 9};
constexpr std::uint64_t fixed_counts[] = {1, 3};

class thread_fault : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { prepare_inputs_quietly(2); }
    static void TearDownTestSuite() { release_prepared_inputs(); }
    void TearDown() override { g_thread_create = pthread_create; }
    backend_scope backend;
};

TEST_F(thread_fault, fixed_counts_give_the_same_sum)
{
    for (int backend : {0, 1}) {
        g_c_backend = backend;
        for (int row : rows) {
            const test_fn run = tests[row].run;
            for (std::uint64_t n : fixed_counts) {
                SCOPED_TRACE(::testing::Message()
                             << tests[row].name << " backend " << backend << " n " << n);
                // Independent route: each thread's share computed in turn on this thread.
                const std::uint64_t expected = run(n, &g_ws[0]) + run(n, &g_ws[1]);

                g_thread_create = pthread_create;
                EXPECT_EQ(dispatch(run, n, 2), expected);

                g_refused = 0;
                g_thread_create = refusing_create;
                EXPECT_EQ(dispatch(run, n, 2), expected);
                g_thread_create = pthread_create;
                EXPECT_EQ(g_refused, 1);
            }
        }
    }
}

TEST_F(thread_fault, whole_measurement_completes_without_threads)
{
    for (int backend : {0, 1}) {
        g_c_backend = backend;
        for (int row : rows) {
            SCOPED_TRACE(::testing::Message() << tests[row].name << " backend " << backend);
            g_refused = 0;
            g_thread_create = refusing_create;
            run_result r{};
            run_test(&r, &tests[row], 2);
            g_thread_create = pthread_create;

            EXPECT_GT(g_refused, 0);
            EXPECT_EQ(r.threads, 2);
            EXPECT_GE(r.iterations, tests[row].start_iterations);
            EXPECT_GT(r.seconds, 0.0);
            // The checksum of the calibrated count, recomputed with real worker threads.
            EXPECT_EQ(r.checksum, dispatch(tests[row].run, r.iterations, 2));
        }
    }
}

} // namespace
