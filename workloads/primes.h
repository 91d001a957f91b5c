#pragma once

#include <cstdint>

// The portable prime path: one sieve of the numbers below 2,000,000 in `sieve` (2,000,000 bytes);
// returns the number of primes found.
std::uint64_t sieve_below_limit(std::uint8_t *sieve);
