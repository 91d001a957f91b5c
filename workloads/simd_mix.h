#pragma once

// The eight-lane integer mix of the Extended Instructions row, shared by the REAL suite and the
// RAW suite's scalar fallback so that both return the same checksum.

#include <bit>
#include <cstdint>

#include "workloads/byte_order.h"
#include "workloads/repeat_steps.h"

// Runs `steps` steps of the mix over the eight words in bytes 0-31 of `buffer` (word k is bytes
// 4k..4k+3, most significant first), stores them back and returns their exclusive-or. One step
// updates lanes 0 to 7 in order, each from its neighbour's current value, so lane 7 already sees
// the new w0.
inline std::uint32_t simd_mix(std::uint64_t steps, std::uint8_t *buffer)
{
    std::uint32_t w0 = load_be32(buffer + 0), w1 = load_be32(buffer + 4);
    std::uint32_t w2 = load_be32(buffer + 8), w3 = load_be32(buffer + 12);
    std::uint32_t w4 = load_be32(buffer + 16), w5 = load_be32(buffer + 20);
    std::uint32_t w6 = load_be32(buffer + 24), w7 = load_be32(buffer + 28);
    repeat_steps(steps, [&] {
        w0 = std::rotl(w0 + 3 * w1, 5);
        w1 = std::rotl(w1 + 4 * w2, 6);
        w2 = std::rotl(w2 + 5 * w3, 7);
        w3 = std::rotl(w3 + 6 * w4, 8);
        w4 = std::rotl(w4 + 7 * w5, 9);
        w5 = std::rotl(w5 + 8 * w6, 10);
        w6 = std::rotl(w6 + 9 * w7, 11);
        w7 = std::rotl(w7 + 10 * w0, 12);
    });
    store_be32(buffer + 0, w0);
    store_be32(buffer + 4, w1);
    store_be32(buffer + 8, w2);
    store_be32(buffer + 12, w3);
    store_be32(buffer + 16, w4);
    store_be32(buffer + 20, w5);
    store_be32(buffer + 24, w6);
    store_be32(buffer + 28, w7);
    return w0 ^ w1 ^ w2 ^ w3 ^ w4 ^ w5 ^ w6 ^ w7;
}
