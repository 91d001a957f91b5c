#include "workloads/kernels/kernels.h"
#include "workloads/sieve.h"

// The REAL suite's sieve with the limit as an argument; the reference for ppc32/primes.S.
std::uint64_t kr_primes_portable(std::uint64_t limit, std::uint8_t *buffer)
{
    return sieve_primes(limit, buffer);
}

#ifndef KESTRUN_ASM_PRIMES
KESTRUN_PORTABLE_ENTRY(kr_primes)
#endif
