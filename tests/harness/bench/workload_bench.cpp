// Time of each REAL run function on one thread for a fixed small count (the row's starting
// iteration count), on the real generated inputs, so that a change to a workload can be compared
// before and after on the same machine. The "rate" counter is in the row's unit (millions of work
// units per second) over the thread's processor time, which a busy shared machine disturbs less
// than wall time; Memory Latency also reports nanoseconds per access.
//
// Run the two binaries alternately and compare medians, e.g.
//   workload_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "workloads/inputs.h"
#include "workloads/workloads.h"

namespace {

void real_run(benchmark::State &state, const test_def *test)
{
    const std::uint64_t count = test->start_iterations;
    std::uint64_t checksum = 0;
    for (auto _ : state) {
        checksum = test->run(count, &g_ws[0]);
        benchmark::DoNotOptimize(checksum);
    }
    const double work = static_cast<double>(count) * test->work_per_iteration;
    state.counters["rate"] =
        benchmark::Counter(work / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    if (test->run == run_chase) {
        state.counters["ns_per_access"] =
            benchmark::Counter(work * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
    }
    state.SetLabel("checksum " + std::to_string(checksum));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_ncores = 1;
    prepare_workloads();
    std::fflush(stdout);
    g_c_backend = 1;
    for (int i = 0; i < test_count; ++i) {
        benchmark::RegisterBenchmark(ids[i], real_run, &tests[i])->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    release_workloads();
    return 0;
}
