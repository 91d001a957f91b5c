#include "sample_runs.h"

#include <cstring>
#include <mutex>

#include "harness/workspace.h"
#include "results/verification/verify.h"
#include "submit/result_document.h"
#include "sysinfo/background.h"
#include "workloads/inputs.h"
#include "workloads/workloads.h"

#include "documents.h"

namespace {

constexpr std::int32_t sample_threads = 2;
// Long enough that a test may divide it by ten and stay above the least time a run can take.
constexpr double sample_seconds = 2.0;

run_result measure(int row, std::int32_t threads)
{
    const test_def &t = tests[row];
    run_result r{};
    r.iterations = t.start_iterations;
    r.threads = threads;
    r.seconds = sample_seconds;
    r.checksum = dispatch(t.run, r.iterations, threads);
    r.rate = static_cast<double>(threads) * static_cast<double>(r.iterations) *
             t.work_per_iteration / r.seconds / 1e6;
    return r;
}

} // namespace

const sample_runs &measured_sample_runs()
{
    static sample_runs runs;
    static std::once_flag once;
    std::call_once(once, [] {
        g_ncores = sample_threads;
        prepare_workloads();
        for (int row = 0; row < test_count; ++row) {
            g_c_backend = 0;
            runs.raw_multicore[row] = measure(row, sample_threads);
            runs.raw_singlecore[row] = measure(row, 1);
            g_c_backend = 1;
            runs.real_multicore[row] = measure(row, sample_threads);
            runs.real_singlecore[row] = measure(row, 1);
        }
        g_c_backend = 0;
        release_workloads();
        g_ncores = 1;
    });
    return runs;
}

std::string sample_document(std::uint64_t duration_ms, const char *cpu)
{
    // Each duration its own times, a little longer than the last (a copy of a kept run's
    // measurements is refused), the rates to match.
    sample_runs runs = measured_sample_runs();
    const double longer = 1.0 + (static_cast<double>(duration_ms) - 80000.0) * 1e-9;
    for (run_result *set :
         {runs.raw_multicore, runs.raw_singlecore, runs.real_multicore, runs.real_singlecore})
        for (int row = 0; row < test_count; ++row) {
            set[row].seconds *= longer;
            set[row].rate /= longer;
        }
    const system_info info = sample_machine(cpu, sample_threads);
    std::string buffer(result_document_capacity, '\0');
    const int length = build_result_document(&info, runs.raw_multicore, runs.raw_singlecore,
                                             runs.real_multicore, runs.real_singlecore, duration_ms,
                                             &environment_not_measured, buffer.data());
    buffer.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return buffer;
}

const verification_inputs &shared_verification_inputs()
{
    static const verification_inputs_handle inputs = prepare_verification_inputs();
    return *inputs;
}
