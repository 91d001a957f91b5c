#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "workloads/byte_order.h"
#include "workloads/inputs.h"

// One pass of the greedy single-probe LZ77 match finder over `length` bytes, with a table of
// 65536 32-bit positions that is cleared first: one candidate per probed position, the first match
// is taken and extended byte by byte up to the end of the input. Returns the estimated encoded
// size; inputs of 15 bytes or less are not scanned and estimate length + 1. The pass of the REAL
// suite and the portable kernel; always inlined, so that run_compress has the corpus size as a
// constant. Positions and the cost are 64-bit, and words big-endian whatever the host, so the
// estimate is the same everywhere.
[[gnu::always_inline]] inline std::uint64_t
compress_pass(const std::uint8_t *source, std::uint64_t length, std::uint32_t *table)
{
    constexpr std::uint32_t hash_multiplier = 0x9E3779B1u;
    constexpr std::uint64_t window = 65535;
    constexpr std::uint64_t scan_margin = 12;
    std::memset(table, 0, compress_table_entries * sizeof *table);
    if (length <= 15) {
        return length + 1;
    }
    const std::uint64_t limit = length - scan_margin;
    std::uint64_t p = 0;
    std::uint64_t literal_start = 0;
    std::uint64_t cost = 0;
    do {
        const std::uint32_t word = load_be32(source + p);
        const std::uint32_t slot = (word * hash_multiplier) >> 16;
        const std::uint64_t candidate = table[slot];
        table[slot] = static_cast<std::uint32_t>(p);
        if (candidate < p && p - candidate <= window && load_be32(source + candidate) == word) {
            std::uint64_t match = 4;
            while (p + match < length && source[candidate + match] == source[p + match]) {
                ++match;
            }
            const std::uint64_t literals = p - literal_start;
            cost += 3 + literals + (literals > 14 ? 1 : 0) + (match > 18 ? 1 : 0);
            p += match;
            literal_start = p;
        } else {
            ++p;
        }
    } while (p < limit);
    return cost + (length - literal_start) + 1;
}
