#include "sample_runs.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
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
// The catalogue's Floating Point Math row.
constexpr int floating_point_row = 2;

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

// The four sets of a sample_runs in the file's order.
std::array<run_result *, 4> sets_of(sample_runs &runs)
{
    return {runs.raw_multicore, runs.raw_singlecore, runs.real_multicore, runs.real_singlecore};
}

// Runs as save_sample_runs wrote them; false for a file that is not whole.
bool read_sample_runs(const char *path, sample_runs &runs)
{
    std::FILE *in = std::fopen(path, "r");
    if (in == nullptr)
        return false;
    bool whole = true;
    for (run_result *set : sets_of(runs))
        for (int row = 0; row < test_count && whole; ++row) {
            run_result &r = set[row];
            whole = std::fscanf(in, "%la %" SCNu64 " %la %" SCNu64 " %" SCNd32, &r.rate,
                                &r.checksum, &r.seconds, &r.iterations, &r.threads) == 5;
        }
    std::fclose(in);
    return whole;
}

} // namespace

bool save_sample_runs(const char *path)
{
    sample_runs runs = measured_sample_runs();
    std::FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return false;
    for (run_result *set : sets_of(runs))
        for (int row = 0; row < test_count; ++row) {
            const run_result &r = set[row];
            std::fprintf(out, "%a %" PRIu64 " %a %" PRIu64 " %" PRId32 "\n", r.rate, r.checksum,
                         r.seconds, r.iterations, r.threads);
        }
    return std::fclose(out) == 0;
}

const sample_runs &measured_sample_runs()
{
    static sample_runs runs;
    static std::once_flag once;
    std::call_once(once, [] {
        // Measured once per build by the test fixture that writes the file (CTest), rather than
        // in every test process.
        if (const char *saved = std::getenv("KESTRUN_SAMPLE_RUNS"))
            if (read_sample_runs(saved, runs))
                return;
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
    // Each duration its own work: the four Floating Point Math measurements count more
    // iterations, a base-64 digit of the duration each, and last as much longer, so that their
    // figures stay the same. Their checksum is the same at every count: the chain settles long
    // before the first iteration ends.
    sample_runs runs = measured_sample_runs();
    std::uint64_t digits = duration_ms;
    for (run_result *set :
         {runs.raw_multicore, runs.raw_singlecore, runs.real_multicore, runs.real_singlecore}) {
        run_result &r = set[floating_point_row];
        const std::uint64_t more = digits % 64;
        digits /= 64;
        r.seconds *= static_cast<double>(r.iterations + more) / static_cast<double>(r.iterations);
        r.iterations += more;
        r.rate = static_cast<double>(r.threads) * static_cast<double>(r.iterations) *
                 tests[floating_point_row].work_per_iteration / r.seconds / 1e6;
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
