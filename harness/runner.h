#pragma once

#include <cstdint>
#include <pthread.h>

#include "harness/catalogue.h"
#include "harness/workspace.h"

struct run_result {
    double rate;
    std::uint64_t checksum;
    double seconds;
    std::uint64_t iterations;
    std::int32_t threads;
};

inline constexpr double minimum_test_seconds = 0.4;
inline constexpr int repeats = 3;

// The dispatcher's order for one thread.
struct job {
    test_fn run;
    std::uint64_t iterations;
    workspace *ws;
    std::uint64_t checksum;
};

// Thread count of multi-thread measurements; 1 until the run driver sets it.
extern std::int32_t g_ncores;

// Calibrates, times three runs, checks their checksums agree (exit 2 otherwise) and fills out.
run_result *run_test(run_result *out, const test_def *test, std::int32_t threads);

// Runs `run` on `threads` threads (the caller does job 0) and returns the sum of the checksums.
std::uint64_t dispatch(test_fn run, std::uint64_t iterations, std::int32_t threads);

void *job_entry(void *job_record);

// One calibration attempt of d seconds with count n: true when the attempt is long enough to be
// the first measured run; otherwise *next receives the count of the next attempt.
bool calibration_step(std::uint64_t n, double d, std::uint64_t *next);

// Seams: the monotonic clock in seconds, and the thread-start call of the dispatcher.
extern double (*g_monotonic_seconds)();
extern int (*g_thread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
double monotonic_seconds();
