#include <cstring>

#include "workloads/kernels/kernels.h"

// Sieve of Eratosthenes over the numbers below `limit` in `buffer` (one byte per number, 0 =
// prime); returns the number of primes below the limit. A limit of 0 or 1 leaves the buffer alone.
std::uint64_t kr_primes_portable(std::uint64_t limit, std::uint8_t *buffer)
{
    if (limit <= 1) {
        return 0;
    }
    std::memset(buffer, 0, limit);
    buffer[0] = 1;
    buffer[1] = 1;
    const std::uint64_t last = limit - 1;
    for (std::uint64_t p = 2; p <= last / p; ++p) {
        if (buffer[p] == 0) {
            for (std::uint64_t j = p * p; j < limit; j += p) {
                buffer[j] = 1;
            }
        }
    }
    // Branch-free zero test per byte, as the assembly does it with cntlzw.
    std::uint64_t count = 0;
    for (std::uint64_t i = 2; i < limit; ++i) {
        count += buffer[i] == 0;
    }
    return count;
}

#ifndef KESTRUN_ASM_PRIMES
KESTRUN_PORTABLE_ENTRY(kr_primes)
#endif
