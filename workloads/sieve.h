#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Sieve of Eratosthenes over the numbers below `limit` in `buffer` (one byte per number, 0 =
// prime, 1 = 0, 1 or composite); returns the number of primes below the limit. A limit of 0 or 1
// leaves the buffer alone. The sieve of both suites; inlined, so that the workload's fixed limit
// is a constant. Numbers and indices are 64-bit. Sieving primes run while p x p <= limit - 1,
// which is p <= (limit - 1) / p without the division (a library call on 32-bit targets); below
// 2^32 the square cannot wrap, and from there on it exceeds any 64-bit limit.
inline std::uint64_t sieve_primes(std::uint64_t limit, std::uint8_t *buffer)
{
    if (limit <= 1) {
        return 0;
    }
    const std::uint64_t last = limit - 1;
    std::memset(buffer, 0, static_cast<std::size_t>(limit));
    buffer[0] = 1;
    buffer[1] = 1;
    for (std::uint64_t p = 2; p < (std::uint64_t{1} << 32) && p * p <= last; ++p) {
        if (buffer[p] == 0) {
            for (std::uint64_t j = p * p; j <= last; j += p) {
                buffer[j] = 1;
            }
        }
    }
    std::uint64_t count = 0;
    for (std::uint64_t i = 2; i <= last; ++i) {
        count += buffer[i] == 0;
    }
    return count;
}
