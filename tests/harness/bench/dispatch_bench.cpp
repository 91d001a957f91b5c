// Overhead of one dispatcher call around a run function that returns at once: job records,
// handle array, thread creation and join. It must stay tiny against a measured run of 0.4 s.
#include <benchmark/benchmark.h>

#include "harness/runner.h"

namespace {

workspace g_bench_ws[2];

std::uint64_t empty_run(std::uint64_t iterations, workspace *)
{
    return iterations;
}

void dispatch_overhead(benchmark::State &state)
{
    g_ws = g_bench_ws;
    const auto threads = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatch(empty_run, 1, threads));
}

} // namespace

BENCHMARK(dispatch_overhead)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK_MAIN();
