#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "results/document.h"
#include "workloads/kernels/kernels.h"

// Where a stored result stands. Only verified results are ranked.
enum class verify_state { pending, verified, rejected, unverifiable };
const char *verify_state_name(verify_state state);

// What one document may cost. The thread limit bounds the memory-latency rings the service keeps
// (2 MiB for each thread of the largest run verified so far).
struct verify_limits {
    double cpu_seconds = 60.0;
    std::int64_t thread_limit = 64;
};

struct verdict {
    verify_state state = verify_state::pending;
    std::string kernel; // the extended-instructions kernel that the RAW suite ran, when verified
    std::string row;    // "raw.primes.singlecore": the first measurement that disagrees
    std::string reason;
    double cpu_seconds = 0.0;
};

// Generates the program's inputs once per process and derives from them everything that lets a
// row be checked without redoing its work. The first call does the work (about a second; it
// prints the preparation notice) and every caller after it waits for it.
void prepare_verification_inputs();

// The checksum that `threads` threads of the program return for this measurement: `iterations`
// per thread of row `row` of test set `set`, with `kernel` as the RAW extended-instructions kernel.
// Uses the short cut of each row where it has one.
std::uint64_t expected_checksum(int set, int row, std::uint64_t iterations, std::int32_t threads,
                                simd_kind kernel = simd_kind::scalar);

// Recomputes every checksum of a checked document: verified (with the kernel that matched),
// rejected at the first measurement in document order that disagrees, or unverifiable when it
// would cost more than the limits allow. Returns a pending verdict, doing no more work, once
// `stop` is set.
verdict verify_submission(const submission &s, const verify_limits &limits,
                          const std::atomic<bool> *stop = nullptr);
