#include <cstring>

#include "harness/catalogue.h"
#include "harness/workspace.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/primes.h"
#include "workloads/workloads.h"

// One sieve of Eratosthenes over the numbers below 2,000,000, one byte per number (0 = prime).
// Returns the number of primes found.
std::uint64_t sieve_below_limit(std::uint8_t *sieve)
{
    constexpr std::uint64_t last = sieve_bytes - 1;
    std::memset(sieve, 0, sieve_bytes);
    sieve[0] = 1;
    sieve[1] = 1;
    for (std::uint64_t p = 2; p <= last / p; ++p) {
        if (sieve[p] == 0) {
            for (std::uint64_t j = p * p; j <= last; j += p) {
                sieve[j] = 1;
            }
        }
    }
    std::uint64_t count = 0;
    for (std::uint64_t i = 2; i <= last; ++i) {
        count += sieve[i] == 0;
    }
    return count;
}

// One iteration is one complete sieve of 2,000,000 candidates in the workspace's sieve buffer; the
// checksum is the sum of the prime counts (148,933 per sieve).
std::uint64_t run_primes(std::uint64_t iterations, workspace *ws)
{
    const bool raw = g_c_backend == 0;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < iterations; ++i) {
        total += raw ? kr_primes(sieve_bytes, ws->sieve) : sieve_below_limit(ws->sieve);
    }
    return total;
}
