#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "results/intake/document.h"
#include "results/verification/verdict.h"
#include "workloads/kernels/kernels.h"

// What one document may cost: reference CPU-seconds of recomputed work (see
// verification_cost), and threads (each thread of the pointer chase has a ring of its own).
struct verify_limits {
    double cpu_seconds = 60.0;
    std::int64_t thread_limit = 64;
};

// What recomputing a document's work costs, in CPU-seconds of the reference machine: a model
// fixed in the code, per row, kernel and count, so that a document is accepted or refused the
// same way on every start and every instance. Needs no inputs: it is counted at submission.
double verification_cost(const submission &s);
// Why the document is beyond what these limits verify (its threads, its cost); "" when it is not.
std::string beyond_limits(const submission &s, const verify_limits &limits);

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
// rejected at the first measurement that disagrees (the rows with a short cut are checked
// first, then the rows that run in full, cheapest first), or unverifiable when it would cost
// more than the limits allow. Returns a pending verdict, doing no more work, once `stop` is set.
verdict verify_submission(const verification_inputs &inputs, const submission &s,
                          const verify_limits &limits, const std::atomic<bool> *stop = nullptr);
