/*
 * Carries one benchmark run from start to finish. The machine is examined first, since the thread
 * count for the multi-thread tests comes from it; then the workloads are prepared, both suites run
 * in turn and the workloads are released. The results stay in four arrays indexed like the
 * catalogue, and upload_results is called with them only if decide_upload says yes.
 */
#include "run/driver.h"

#include <cstdio>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "run/console.h"
#include "submit/upload.h"
#include "sysinfo/background.h"
#include "workloads/inputs.h"
#include "workloads/workloads.h"

namespace {

// One suite: every catalogue row on g_ncores threads, then on one.
void run_suite(int backend, run_result *multicore, run_result *singlecore, int verbose)
{
    print_suite_title(stdout, backend);
    g_c_backend = backend;
    for (int i = 0; i < test_count; ++i) {
        // The name appears before the two tests start, so the user sees which row is running.
        print_name_cell(stdout, tests[i]);
        run_test(&multicore[i], &tests[i], g_ncores);
        run_test(&singlecore[i], &tests[i], 1);
        print_row_rest(stdout, tests[i], multicore[i], singlecore[i], verbose, g_ncores);
    }
    print_table_rule(stdout);
}

} // namespace

int kestrun_run(int verbose, int upload_mode, int system_check)
{
    static system_info info;
    collect_system_info(&info);
    // A count below 1 falls back to one thread, so run_test never gets zero threads.
    g_ncores = info.cpu_threads >= 1 ? static_cast<std::int32_t>(info.cpu_threads) : 1;

    system_environment environment = environment_not_measured;
    if (system_check)
        check_background_activity(&info, &environment);

    // The clock starts after the background check, so the duration covers preparation and both
    // suites only.
    double start = monotonic_seconds();
    prepare_workloads();
    std::printf("\n");
    print_header(stdout, info);

    run_result raw_multicore[test_count], raw_singlecore[test_count];
    run_result real_multicore[test_count], real_singlecore[test_count];
    run_suite(0, raw_multicore, raw_singlecore, verbose);
    run_suite(1, real_multicore, real_singlecore, verbose);

    double end = monotonic_seconds();
    // The cast drops the fraction: 61.2349 seconds become 61234 ms.
    auto duration_ms = static_cast<std::uint64_t>((end - start) * 1000.0);
    print_total(stdout, duration_ms);

    release_workloads();

    if (decide_upload(upload_mode, results_base_url, stdin, stdout))
        upload_results(&info, raw_multicore, raw_singlecore, real_multicore, real_singlecore,
                       duration_ms, &environment);
    return 0;
}
