#pragma once

#include <array>
#include <cstdint>

struct workspace;
struct run_result;

// Every workload run function: an iteration count and the calling thread's workspace in,
// a 64-bit checksum out.
using test_fn = std::uint64_t (*)(std::uint64_t iterations, workspace *ws);

struct test_def {
    const char *name;
    const char *detail;
    test_fn run;
    std::uint64_t start_iterations;
    double work_per_iteration;
    const char *unit;
};

inline constexpr int test_count = 11;

// The eleven rows in the order of the run, the console and the result document, and the result
// document's id of each row.
extern const std::array<test_def, test_count> tests;
extern const std::array<const char *, test_count> ids;

// Suite selector: 0 runs the RAW kernels, 1 the portable code. Written only while no worker exists.
extern std::int32_t g_c_backend;

// The figure shown and sent for a result: the rate, except nanoseconds per access for the
// pointer chase (recognised by its run function).
double display_metric(const run_result &r, const test_def &t);
