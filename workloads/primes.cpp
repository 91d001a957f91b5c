#include "harness/workspace.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/sieve.h"
#include "workloads/workloads.h"

// One iteration is one complete sieve of 2,000,000 candidates in the workspace's sieve buffer; the
// checksum is the sum of the prime counts (148,933 per sieve).
std::uint64_t run_primes(std::uint64_t iterations, workspace *ws)
{
    const bool raw = g_c_backend == 0;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < iterations; ++i) {
        total += raw ? kr_primes(sieve_bytes, ws->sieve) : sieve_primes(sieve_bytes, ws->sieve);
    }
    return total;
}
