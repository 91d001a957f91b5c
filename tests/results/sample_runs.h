#pragma once

#include <cstdint>
#include <string>

#include "harness/catalogue.h"
#include "harness/runner.h"

// Results of the program's own run functions at each row's starting count, on two threads and
// on one, in both suites (RAW with this host's kernel choice, scalar); the times are made up.
struct sample_runs {
    run_result raw_multicore[test_count];
    run_result raw_singlecore[test_count];
    run_result real_multicore[test_count];
    run_result real_singlecore[test_count];
};

// Measured once per process, with the program's process-wide inputs; read instead from the file
// that KESTRUN_SAMPLE_RUNS names, when it does and save_sample_runs wrote it whole.
const sample_runs &measured_sample_runs();
// Writes them to `path` (exact: floating-point values in hexadecimal); false on a failure.
bool save_sample_runs(const char *path);

// The service's verification inputs, made once per process.
struct verification_inputs;
const verification_inputs &shared_verification_inputs();

// A document as the program renders it from those results; `duration_ms` tells documents apart,
// and their work too (up to 64^4 of them: the Floating Point Math counts differ, their figures
// do not).
std::string sample_document(std::uint64_t duration_ms = 80000,
                            const char *cpu = "PowerPC G4 7447A, altivec supported");
