#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "results/document.h"
#include "results/verdict.h"
#include "workloads/kernels/kernels.h"

// What one document may cost.
struct verify_limits {
    double cpu_seconds = 60.0;
    std::int64_t thread_limit = 64;
};

// The program's inputs, generated as a run generates them, and everything derived from them that
// lets a row be checked without redoing its work. Made once (about a second of work, nothing
// printed, none of the program's process-wide values touched), then read-only: every worker
// shares one.
struct verification_inputs;
struct verification_inputs_deleter {
    void operator()(const verification_inputs *inputs) const;
};
using verification_inputs_handle =
    std::unique_ptr<const verification_inputs, verification_inputs_deleter>;
verification_inputs_handle prepare_verification_inputs();

// The checksum that `threads` threads of the program return for this measurement: `iterations`
// per thread of row `row` of test set `set`, with `kernel` as the RAW extended-instructions kernel.
// Uses the short cut of each row where it has one.
std::uint64_t expected_checksum(const verification_inputs &inputs, test_set set, int row,
                                std::uint64_t iterations, std::int32_t threads,
                                simd_kind kernel = simd_kind::scalar);

// Recomputes every checksum of a checked document: verified (with the kernel that matched),
// rejected at the first measurement in document order that disagrees, or unverifiable when it
// would cost more than the limits allow. Returns a pending verdict, doing no more work, once
// `stop` is set.
verdict verify_submission(const verification_inputs &inputs, const submission &s,
                          const verify_limits &limits, const std::atomic<bool> *stop = nullptr);
