/*
 * Pairs each workload's run function with its starting count, work per iteration and display text,
 * and turns a finished run into the figure that is shown. The runner reads a row to calibrate and
 * to compute the rate; display_metric later takes the same row beside that result, so the two must
 * belong together. Rows and ids are matched by position alone, so an insertion or a reorder has to
 * be made in both tables.
 */
#include "harness/catalogue.h"

#include "harness/runner.h"
#include "workloads/workloads.h"

std::int32_t g_c_backend = 0;

namespace {

// The compiler counts the rows of both tables, so that a missing one fails the build instead of
// reaching the result document as a null pointer.
// clang-format off
constexpr auto rows = std::to_array<test_def>({
    // name                     detail                                              run           start  work/iter  unit
    {"Native Integer Math",   "common 32-bit multiply/add/rotate mix",             run_int32,     20, 1600000.0, "Mops/s"},
    {"Wide Integer Math",     "PPC32 integer ALU and software 64-bit arithmetic",  run_int,       20, 2400000.0, "Mops/s"},
    {"Floating Point Math",   "PowerPC scalar double-precision floating point",    run_fp,        20, 2000000.0, "Mops/s"},
    {"Prime Numbers",         "sieve of Eratosthenes to 2M",                       run_primes,     1, 2000000.0, "Mcand/s"},
    {"Extended Instructions", "runtime-selected PS, VSX, AltiVec, or scalar",      run_simd,      10, 3200000.0, "Mops/s"},
    {"Compression",           "LZ77 match finder, 4 MiB corpus",                   run_compress,   1, 4194304.0, "MB/s"},
    {"Encryption",            "ChaCha20, 20 rounds, 1 MiB",                        run_crypto,     4, 1048576.0, "MB/s"},
    {"Physics",               "512-body direct-sum gravity",                       run_physics,    4,  262144.0, "Mpair/s"},
    {"Sorting",               "heapsort, 1M uint32",                               run_sort,       1, 20971520.0, "Mkey-cmp/s"},
    {"Memory Latency",        "dependent-load pointer chase, 2 MiB",               run_chase,      1, 1000000.0, "ns/access"},
    {"Memory Bandwidth",      "STREAM triad, 12 MiB working set per thread",       run_stream,    16, 12582912.0, "MB/s"},
});

// clang-format on

static_assert(rows.size() == test_count);

} // namespace

const std::array<test_def, test_count> tests = rows;
const std::array<const char *, test_count> ids = catalogue_ids;

bool lower_is_better(const test_def &t)
{
    return t.run == run_chase;
}

double display_metric(const run_result &r, const test_def &t)
{
    // seconds is the mean time of one pass and iterations the count each thread ran, so the
    // quotient is the time per access within one thread, whatever the thread count. One iteration
    // of 1000000 accesses in 0.5 s gives 0.5 / 1000000 * 1e9 = 500 ns.
    if (lower_is_better(t))
        return r.seconds / (static_cast<double>(r.iterations) * t.work_per_iteration) * 1e9;
    return r.rate;
}
