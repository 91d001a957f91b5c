#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "results/intake/figure_key.h"

// The workload suites whose documents this service accepts, the current one first. Runs of two
// suites are never ranked or compared together.
const std::vector<std::string> &known_workload_suites();

// Largest thread count a document may carry: the program counts at most 1024 cores.
inline constexpr std::int64_t document_thread_limit = 1024;

// One measured outcome as the document states it.
struct measurement {
    double display_metric;
    double rate;
    double seconds;
    std::uint64_t iterations;
    std::int32_t threads;
    std::uint64_t checksum;
};

// Everything a document carries, after every check has passed.
struct submission {
    std::string cpu;
    std::string model;
    std::string architecture;
    std::string operating_system;
    std::string compiler;
    std::string version;
    std::string workload_suite;
    std::string kernel;
    std::int64_t cpu_cores;
    std::int64_t cpu_threads;
    std::int64_t l1_cache_kb;
    std::int64_t l2_cache_kb;
    std::int64_t l3_cache_kb;
    std::int64_t memory_mb;
    std::uint64_t duration_ms;
    std::int64_t sample_seconds;
    double background_cpu_average_percent;
    double background_cpu_peak_percent;
    std::int64_t available_memory_mb;
    std::int64_t process_count;
    measurement results[figure_count]; // by figure_index
};

// Outcome of reading a request body: accepted, or the HTTP status to answer (400 for a body that
// is not JSON, 422 for a document that fails a check) with a one-line reason.
struct document_check {
    int status; // 0 when accepted
    std::string reason;
};

// Parses the body strictly (nesting depth, duplicate members, exact member sets, types and
// ranges, the catalogue's rows in order, rates consistent with iterations and times, a known
// version and workload suite) and fills `out` when it passes.
document_check read_submission(std::string_view body, submission *out);
