#pragma once

// Inputs with known match-finder behaviour, shared by the workload and kernel tests.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lz_inputs {

// Deterministic text: words from a small vocabulary drawn by a 32-bit LCG, each followed by a
// space or (one time in eight) a newline, cut to `bytes`.
inline std::vector<std::uint8_t> text(std::size_t bytes, std::uint32_t seed)
{
    static const char *const vocabulary[] = {"alpha",  "beta",  "gamma",  "delta",   "kestrel",
                                             "falcon", "hobby", "merlin", "harrier", "osprey",
                                             "at",     "in",    "on",     "the",     "of"};
    std::vector<std::uint8_t> out;
    out.reserve(bytes + 16);
    std::uint32_t state = seed;
    while (out.size() < bytes) {
        state = state * 1664525u + 1013904223u;
        for (const char *c = vocabulary[(state >> 16) % 15]; *c != '\0'; ++c) {
            out.push_back(static_cast<std::uint8_t>(*c));
        }
        state = state * 1664525u + 1013904223u;
        out.push_back(((state >> 16) & 7) == 0 ? '\n' : ' ');
    }
    out.resize(bytes);
    return out;
}

// Cyclic de Bruijn sequence of order 2 over all 256 byte values (65536 bytes): every ordered
// pair of bytes occurs exactly once cyclically, so no 4-byte sequence recurs within one cycle.
// Built as the concatenation of the Lyndon words "a" and "ab" (a < b) in lexicographic order.
inline std::vector<std::uint8_t> byte_pairs_cycle()
{
    std::vector<std::uint8_t> out;
    out.reserve(65536);
    for (unsigned a = 0; a < 256; ++a) {
        out.push_back(static_cast<std::uint8_t>(a));
        for (unsigned b = a + 1; b < 256; ++b) {
            out.push_back(static_cast<std::uint8_t>(a));
            out.push_back(static_cast<std::uint8_t>(b));
        }
    }
    return out;
}

inline std::uint32_t table_slot(const std::uint8_t *bytes)
{
    const std::uint32_t word = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | bytes[3];
    return static_cast<std::uint32_t>(word * 2654435761ull) >> 16;
}

// 65552 bytes whose only recurring 4-byte sequences repeat those at 0, 1, 2, ... exactly
// `distance` (65535 or 65536) bytes later, rotated so that no probe between 1 and distance - 1
// lands in the table entry of the sequence at 0: the probe at `distance` sees candidate 0.
// A match accepted at 65535 runs to the end (17 bytes): estimate 3 + 65535 + 1 + 0 + 1 = 65540;
// rejected, nothing matches and the estimate is 65552 + 1.
inline std::vector<std::uint8_t> window_input(std::uint32_t distance)
{
    const std::vector<std::uint8_t> cycle = byte_pairs_cycle();
    const std::size_t length = 65552;
    for (std::size_t rotation = 0; rotation < cycle.size(); ++rotation) {
        std::vector<std::uint8_t> in(length);
        for (std::size_t i = 0; i < distance; ++i) {
            in[i] = cycle[(rotation + i) % cycle.size()];
        }
        for (std::size_t i = distance; i < length; ++i) {
            in[i] = in[i - distance];
        }
        const std::uint32_t slot = table_slot(in.data());
        bool untouched = true;
        for (std::size_t p = 1; p < distance && untouched; ++p) {
            untouched = table_slot(in.data() + p) != slot;
        }
        if (untouched) {
            return in;
        }
    }
    return {};
}

// A run of match + 1 equal bytes, then 13 distinct bytes: one literal, one match of `match`
// bytes found at position 1, 13 trailing literals. Estimate 3 + 1 + (match > 18) + 13 + 1.
inline std::vector<std::uint8_t> match_input(std::size_t match)
{
    std::vector<std::uint8_t> in(match + 1, 'z');
    for (std::uint8_t b = 0x80; b < 0x8d; ++b) {
        in.push_back(b);
    }
    return in;
}

// `distinct` different bytes, five equal ones, 13 distinct bytes: the match of 4 bytes is found
// at distinct + 1, after distinct + 1 literals. Estimate 3 + (distinct + 1) + (distinct + 1 > 14)
// + 13 + 1.
inline std::vector<std::uint8_t> literal_input(std::size_t distinct)
{
    std::vector<std::uint8_t> in;
    for (std::size_t i = 0; i < distinct; ++i) {
        in.push_back(static_cast<std::uint8_t>(0x20 + i));
    }
    in.insert(in.end(), 5, 'z');
    for (std::uint8_t b = 0x80; b < 0x8d; ++b) {
        in.push_back(b);
    }
    return in;
}

} // namespace lz_inputs
