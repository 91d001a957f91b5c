#include "workloads/compress.h"

#include <cstring>

#include "harness/catalogue.h"
#include "harness/workspace.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

namespace {

constexpr std::uint32_t hash_multiplier = 0x9E3779B1u;
constexpr std::uint64_t window = 65535;
constexpr std::uint64_t scan_margin = 12;

// Big-endian whatever the host: the hash, and so the checksum, is the same everywhere.
inline std::uint32_t load_be32(const std::uint8_t *bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Greedy single-probe LZ77: one candidate per probed position, the first match is taken, matches
// are extended byte by byte up to the end of the input. Inlined into run_compress with the corpus
// size as a constant.
inline __attribute__((always_inline)) std::uint64_t
scan(const std::uint8_t *source, std::uint64_t length, std::uint32_t *table)
{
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

} // namespace

std::uint64_t compress_pass(const std::uint8_t *source, std::uint64_t length,
                            std::uint32_t *table)
{
    return scan(source, length, table);
}

// One iteration is one pass over the whole corpus; the checksum is the sum of the estimates.
std::uint64_t run_compress(std::uint64_t iterations, workspace *ws)
{
    const std::uint8_t *corpus = g_corpus;
    std::uint32_t *table = ws->compress_work;
    std::uint64_t sum = 0;
    if (g_c_backend == 0) {
        for (std::uint64_t i = 0; i < iterations; ++i) {
            sum += kr_compress(corpus, corpus_bytes, table);
        }
    } else {
        for (std::uint64_t i = 0; i < iterations; ++i) {
            sum += scan(corpus, corpus_bytes, table);
        }
    }
    return sum;
}
