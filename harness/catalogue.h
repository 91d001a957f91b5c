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

// The ids as constants, for code that must agree with the catalogue's order when it is compiled
// (the results service's verifier); `ids` is this table.
// clang-format off
inline constexpr auto catalogue_ids = std::to_array<const char *>({
    "native_integer", "wide_integer", "floating_point", "primes", "extended_instructions",
    "compression", "encryption", "physics", "sorting", "memory_latency", "memory_bandwidth",
});
// clang-format on
static_assert(catalogue_ids.size() == test_count);

// Whether a row's figure is better when lower: the pointer chase's nanoseconds per access,
// recognised by its run function. Everything that ranks or compares figures asks this.
bool lower_is_better(const test_def &t);

// The figure shown and sent for a result: the rate, except nanoseconds per access for the
// pointer chase.
double display_metric(const run_result &r, const test_def &t);
