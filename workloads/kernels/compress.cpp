#include "workloads/kernels/kernels.h"

#include <cstring>

// One greedy single-probe LZ77 pass over `length` bytes; returns the estimated encoded size.
// The probe word is big-endian whatever the host, so the hash, and with it every candidate, is
// the same on every machine. The table (65536 entries of 32-bit positions) is cleared first, and a
// 0 entry is an ordinary candidate at position 0. Inputs of 15 bytes or less are not scanned.
namespace {

constexpr std::uint32_t hash_multiplier = 0x9E3779B1u;
constexpr std::size_t table_bytes = 65536 * sizeof(std::uint32_t);
constexpr std::uint64_t window = 65535;
constexpr std::uint64_t scan_margin = 12;

inline std::uint32_t load_be32(const std::uint8_t *bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

} // namespace

std::uint64_t kr_compress_portable(const std::uint8_t *source, std::uint64_t length,
                                   std::uint32_t *table)
{
    std::memset(table, 0, table_bytes);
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

#ifndef KESTRUN_ASM_COMPRESS
KESTRUN_PORTABLE_ENTRY(kr_compress)
#endif
